// An artifact is gone at its deadline even when its expiry timer runs late:
// Get and the upload's exists-check see it as absent from then on, and the
// late timer of a replaced upload leaves the upload that replaced it. The
// timers here run on a clock the test moves and fire only when it says.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

constexpr auto ttl = 15min;

class StoreDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path() + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    accounting = std::make_unique<StoreAccounting>(&ledger, &metrics.artifacts, &metrics.artifactsExpired);
    store = NewStoreWithSeams(dir, ttl, StoreSeams{nullptr, nullptr, timers}, *accounting);
    ArtifactServerOptions options;
    options.limits = {0, &ledger, nullptr};
    options.metrics = &metrics;
    server = NewArtifactServer(*store, options);
    log::SetDefault(&quiet);
  }
  void TearDown() override { log::SetDefault(nullptr); }

  // The answer's status to an upload through the endpoint.
  int upload(const std::string& id, const std::string& body) {
    StringReader reader(body);
    http::Request r = testing::MakeTestRequest("POST", "/artifact?id=" + id, &reader);
    r.contentLength = static_cast<int64_t>(body.size());
    ResponseRecorder w;
    server->UploadArtifact(w, r, api::UploadArtifactParams{id});
    return w.status();
  }
  // The artifact's bytes, or "<absent>".
  std::string content(const std::string& id) {
    Store::GetResult got = store->Get(id);
    if (!got.found) {
      EXPECT_FALSE(got.file.valid());
      EXPECT_TRUE(got.err.ok()) << got.err.Text();
      return "<absent>";
    }
    std::string out;
    char buf[256];
    for (;;) {
      io::ReadResult r = got.file.Read(buf, sizeof buf);
      out.append(buf, r.value);
      if (r.value == 0 || r.err) break;
    }
    return out;
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir temp;
  std::string dir;
  std::shared_ptr<testing::HandFiredTimers> timers = std::make_shared<testing::HandFiredTimers>();
  ServiceMetrics metrics;
  quota::Ledger ledger{0};
  std::unique_ptr<StoreAccounting> accounting;
  std::unique_ptr<Store> store;
  std::unique_ptr<api::ServerInterface> server;
  log::Logger quiet{[](std::string_view) {}, [] { return std::chrono::system_clock::time_point(); }};
};

// The deadline counts from the last upload, and at it the artifact is gone
// though its timer has not run: the file stays until the timer gets to it.
TEST_F(StoreDeadlineTest, AbsentFromItsDeadlineBeforeTheTimerRuns) {
  ASSERT_EQ(upload("a", "first"), 201);
  timers->Advance(ttl / 2);
  ASSERT_EQ(upload("a", "second"), 200);
  timers->Advance(ttl - 1ns);
  EXPECT_EQ(content("a"), "second") << "the overwrite did not move the deadline on";
  timers->Advance(1ns);
  EXPECT_EQ(content("a"), "<absent>") << "served at its deadline";
  timers->Advance(ttl);
  EXPECT_EQ(content("a"), "<absent>");
  EXPECT_EQ(files(), std::vector<std::string>{"a"}) << "the file went before its timer ran";
  EXPECT_EQ(metrics.artifactsExpired.Value(), 0u);

  timers->RunPending();
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(metrics.artifacts.Value(), 0);
  EXPECT_EQ(metrics.artifactsExpired.Value(), 1u);
  EXPECT_EQ(ledger.Held(), 0);
}

// An upload after the deadline stores the artifact anew (201), and the old
// upload's timer, running late after it, removes nothing: the new upload
// lives its own full time and its bytes are counted once. Started before the
// upload, the old callback cannot be stopped and runs after it; still
// pending, the upload's table update stops it.
class StoreDeadlineReuploadTest : public StoreDeadlineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreDeadlineReuploadTest, UploadAfterTheDeadlineIsNewAndOutlivesTheLateTimer) {
  const bool startedBeforeUpload = GetParam();
  ASSERT_EQ(upload("a", "old"), 201);
  timers->Advance(ttl);
  if (startedBeforeUpload) timers->StartPending();
  ASSERT_EQ(upload("a", "newer"), 201) << "an artifact past its deadline counted as existing";
  timers->RunStarted();
  EXPECT_EQ(content("a"), "newer");
  EXPECT_EQ(files(), std::vector<std::string>{"a"});
  EXPECT_EQ(metrics.artifacts.Value(), 1);
  EXPECT_EQ(ledger.Held(), 5);
  EXPECT_EQ(metrics.artifactsExpired.Value(), 0u) << "the old upload's expiry counted an artifact that lives";

  timers->Advance(ttl - 1ns);
  EXPECT_EQ(content("a"), "newer");
  timers->Advance(1ns);
  EXPECT_EQ(content("a"), "<absent>");
  timers->RunPending();
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(metrics.artifacts.Value(), 0);
  EXPECT_EQ(metrics.artifactsExpired.Value(), 1u);
  EXPECT_EQ(ledger.Held(), 0);
}

INSTANTIATE_TEST_SUITE_P(OldTimer, StoreDeadlineReuploadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "StartedBeforeTheUpload" : "StillPending");
                         });

}  // namespace
}  // namespace tolvane
