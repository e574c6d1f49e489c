// The upload limits through the artifact endpoints over a real store: the
// answers and records of refusals, the exact count of bytes held under
// concurrent uploads, room for overwrites, and bytes given back by
// failures and expiry (on a clock the test moves).
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/accounting.h"
#include "internal/log/logger.h"
#include "internal/quota/ledger.h"
#include "service/server.h"
#include "service/service_metrics.h"
#include "service/store.h"
#include "service/store_seams.h"
#include "tests/support/hand_fired_timers.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::ResponseRecorder;
using testing::StringReader;

// A body whose bytes arrive in pieces, as a chunked upload's do; reports
// each read so a test can look at the store in between.
class piecewiseReader : public io::Reader {
 public:
  piecewiseReader(size_t total, size_t piece) : left(total), piece(piece) {}
  io::ReadResult Read(char* buf, size_t len) override {
    size_t n = std::min({len, left, piece});
    std::fill(buf, buf + n, 'c');
    left -= n;
    consumed += n;
    return {n, Error()};
  }
  size_t consumed = 0;

 private:
  size_t left, piece;
};

class UploadLimitsTest : public ::testing::Test {
 protected:
  void start(int64_t maxArtifact, int64_t maxStore) {
    dir = temp.path() + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ledger = std::make_unique<quota::Ledger>(maxStore);
    accounting = std::make_unique<StoreAccounting>(ledger.get(), &metrics.artifacts, &metrics.artifactsExpired);
    StoreSeams seams;
    seams.timers = timers;
    store = NewStoreWithSeams(dir, 15min, std::move(seams), *accounting);
    ArtifactServerOptions options;
    options.limits = {maxArtifact, ledger.get(), &metrics.receivedBytes};
    options.metrics = &metrics;
    server = NewArtifactServer(*store, options);
    log::SetDefault(&logger);
  }
  void TearDown() override { log::SetDefault(nullptr); }

  struct answer {
    int status;
    std::string body;
    bool closes;
  };
  // Uploads through the endpoint; contentLength -1 stands for chunked.
  answer upload(const std::string& id, io::Reader& body, int64_t contentLength) {
    http::Request r = testing::MakeTestRequest("POST", "/artifact?id=" + id, &body);
    r.contentLength = contentLength;
    ResponseRecorder w;
    server->UploadArtifact(w, r, api::UploadArtifactParams{id});
    return {w.status(), w.body, w.SentHeader().Get("Connection") == "close"};
  }
  answer upload(const std::string& id, const std::string& body, bool chunked = false) {
    StringReader reader(body);
    return upload(id, reader, chunked ? -1 : static_cast<int64_t>(body.size()));
  }
  std::string content(const std::string& id) {
    Store::GetResult got = store->Get(id);
    if (!got.found) return "<missing>";
    std::string out;
    char buf[4096];
    for (;;) {
      io::ReadResult r = got.file.Read(buf, sizeof buf);
      out.append(buf, r.value);
      if (r.value == 0 || r.err) break;
    }
    return out;
  }
  // Files in the content directory, by name.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> records() {
    std::lock_guard lock(linesMu);
    return lines;
  }

  testing::TempDir temp;
  std::string dir;
  std::shared_ptr<testing::HandFiredTimers> timers = std::make_shared<testing::HandFiredTimers>();
  ServiceMetrics metrics;
  std::unique_ptr<quota::Ledger> ledger;
  std::unique_ptr<StoreAccounting> accounting;
  std::unique_ptr<Store> store;
  std::unique_ptr<api::ServerInterface> server;
  std::mutex linesMu;
  std::vector<std::string> lines;
  log::Logger logger{[this](std::string_view line) {
                       std::lock_guard lock(linesMu);
                       lines.emplace_back(line.substr(line.find("\"msg\"")));
                     },
                     [] { return std::chrono::system_clock::time_point(); }};
};

TEST_F(UploadLimitsTest, RefusalsAnswerLogAndLeaveTheEarlierArtifactWhole) {
  start(100, 350);
  ASSERT_EQ(upload("kept", std::string(100, 'a')).status, 201);
  ASSERT_EQ(upload("other", std::string(100, 'o')).status, 201);

  struct {
    const char* what;
    bool storeNearlyFull;  // a third artifact leaves room for 50 bytes
    int64_t declared;      // -1: chunked
    size_t size;
    int status;
    const char* body;
    const char* record;
    size_t mostRead;  // of the body
  } cases[] = {
      // A declared length over a limit is refused before any of it is read.
      {"declared, too large", false, 101, 101, 413, "artifact too large\n",
       "\"msg\":\"artifact upload rejected: too large\",\"id\":\"kept\",\"limit_bytes\":100}\n", 0},
      // A chunked one is read no further than one byte past the limit.
      {"chunked, too large", false, -1, 100000, 413, "artifact too large\n",
       "\"msg\":\"artifact upload rejected: too large\",\"id\":\"kept\",\"limit_bytes\":100}\n", 101},
      {"declared, store full", true, 100, 100, 507, "insufficient storage\n",
       "\"msg\":\"artifact upload rejected: store full\",\"id\":\"kept\",\"limit_bytes\":350}\n", 0},
      // ... or up to the piece that does not fit beside what is held.
      {"chunked, store full", true, -1, 100, 507, "insufficient storage\n",
       "\"msg\":\"artifact upload rejected: store full\",\"id\":\"kept\",\"limit_bytes\":350}\n", 60},
  };
  std::vector<std::string> stored = {"kept", "other"};
  for (const auto& c : cases) {
    if (c.storeNearlyFull && stored.size() == 2) {
      ASSERT_EQ(upload("third", std::string(100, 't')).status, 201);
      stored.push_back("third");
    }
    size_t before = records().size();
    piecewiseReader body(c.size, 10);
    answer a = upload("kept", body, c.declared);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_TRUE(a.closes) << c.what << ": the connection closes after a refusal";
    EXPECT_EQ(body.consumed, c.mostRead) << c.what;
    auto now = records();
    ASSERT_EQ(now.size(), before + 1) << c.what;
    EXPECT_EQ(now.back(), c.record) << c.what;
    EXPECT_EQ(content("kept"), std::string(100, 'a')) << c.what;
    EXPECT_EQ(files(), stored) << c.what << ": no temporary file stays";
    EXPECT_EQ(ledger->Held(), static_cast<int64_t>(100 * stored.size())) << c.what << ": a refusal gives its bytes back";
  }
  EXPECT_EQ(metrics.refusedTooLarge.Value(), 2u);
  EXPECT_EQ(metrics.refusedStoreFull.Value(), 2u);
  EXPECT_EQ(metrics.uploadsInProgress.Value(), 0);

  // Exactly at the limits fits; an empty upload always fits, even when full.
  EXPECT_EQ(upload("fill", std::string(50, 'f'), true).status, 201);
  EXPECT_EQ(ledger->Held(), 350);
  EXPECT_EQ(upload("empty", "").status, 201);
  EXPECT_EQ(upload("empty2", "", true).status, 201);
  EXPECT_EQ(ledger->Held(), 350);
}

TEST_F(UploadLimitsTest, AnOverwriteNeedsRoomBesideTheOldVersion) {
  start(0, 1500);
  ASSERT_EQ(upload("x", std::string(1000, '1')).status, 201);
  EXPECT_EQ(upload("x", std::string(1000, '2')).status, 507);
  EXPECT_EQ(upload("x", std::string(1000, '2'), true).status, 507);
  EXPECT_EQ(content("x"), std::string(1000, '1'));
  EXPECT_EQ(upload("x", std::string(500, '3')).status, 200);
  EXPECT_EQ(content("x"), std::string(500, '3'));
  EXPECT_EQ(ledger->Held(), 500) << "the replaced version's bytes are given back";
  EXPECT_EQ(upload("x", std::string(1000, '4')).status, 200);
  EXPECT_EQ(ledger->Held(), 1000);
  EXPECT_EQ(metrics.artifacts.Value(), 1);
}

TEST_F(UploadLimitsTest, FailedUploadsAndExpiryGiveTheirBytesBack) {
  start(0, 0);  // no limit: the bytes are counted all the same
  ASSERT_EQ(upload("a", std::string(300, 'a')).status, 201);
  ASSERT_EQ(upload("b", std::string(200, 'b'), true).status, 201);
  StringReader broken(std::string(1000, 'x'), 500);
  EXPECT_EQ(upload("a", broken, 1000).status, 500);
  EXPECT_EQ(ledger->Held(), 500);
  EXPECT_EQ(content("a"), std::string(300, 'a'));
  EXPECT_EQ(metrics.artifacts.Value(), 2);
  EXPECT_EQ(metrics.receivedBytes.Value(), 300u + 200u + 500u);

  timers->RunPending();
  EXPECT_EQ(ledger->Held(), 0);
  EXPECT_EQ(metrics.artifacts.Value(), 0);
  EXPECT_EQ(metrics.artifactsExpired.Value(), 2u);
  EXPECT_TRUE(files().empty());
}

// Many uploads at once, declared and chunked, new ids and overwrites of a
// few: an upload is refused exactly when it cannot fit, and the bytes on
// disk never pass the limit, which a watcher checks all along.
TEST_F(UploadLimitsTest, ConcurrentUploadsNeverPassTheStoreLimit) {
  constexpr int64_t size = 1000, room = 10;
  start(0, size * room);
  std::atomic<bool> done{false};
  std::atomic<int64_t> mostOnDisk{0};
  std::thread watcher([&] {
    while (!done) {
      int64_t bytes = 0;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code sizeErr;
        auto n = std::filesystem::file_size(e.path(), sizeErr);
        if (!sizeErr) bytes += static_cast<int64_t>(n);
      }
      int64_t seen = mostOnDisk.load();
      while (bytes > seen && !mostOnDisk.compare_exchange_weak(seen, bytes)) {
      }
      std::this_thread::yield();
    }
  });

  constexpr int uploads = 48;
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < uploads; ++i) {
    threads.emplace_back([&, i] {
      piecewiseReader body(size, 97);
      answer a = upload("id" + std::to_string(i), body, i % 2 ? -1 : size);
      if (a.status == 201) {
        ++created;
      } else if (a.status == 507) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watcher.join();

  // Nothing expires during the test, so exactly `room` uploads fit.
  EXPECT_EQ(created.load(), room);
  EXPECT_EQ(refused.load(), uploads - room);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ledger->Held(), size * room);
  EXPECT_LE(mostOnDisk.load(), size * room);
  EXPECT_EQ(metrics.artifacts.Value(), room);
  EXPECT_EQ(files().size(), static_cast<size_t>(room));

  // With the store full, concurrent overwrites of one id with smaller
  // bodies each need room beside the stored version: the first ones that
  // find room succeed, and what is held afterwards is what is stored.
  timers->RunPending();
  ASSERT_EQ(ledger->Held(), 0);
  ASSERT_EQ(upload("same", std::string(size * 5, 's')).status, 201);
  threads.clear();
  std::atomic<int> replaced{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      piecewiseReader body(size, 61);
      answer a = upload("same", body, i % 2 ? -1 : size);
      if (a.status == 200) ++replaced;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(replaced.load(), 5);
  EXPECT_EQ(ledger->Held(), size) << "only the last stored version is held";
  EXPECT_EQ(content("same").size(), static_cast<size_t>(size));
  timers->RunPending();
  EXPECT_EQ(ledger->Held(), 0);
  EXPECT_EQ(metrics.artifacts.Value(), 0);
}

}  // namespace
}  // namespace tolvane
