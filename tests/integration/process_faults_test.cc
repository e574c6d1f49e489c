// Faults of the process's surroundings, against the built executable: a full
// disk, no file descriptors left, the content directory taken away, and
// clients that go away at any point. Each must give its documented answer
// and log record, lose nothing already stored, and leave a service that
// serves normally afterwards.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits for the record with this message and id; fails the test when none
// comes.
json recordFor(const Service& svc, const std::string& msg, const std::string& id) {
  auto rec = svc.WaitForRecord(
      [&](const json& j) { return j.value("msg", "") == msg && j.value("id", "") == id; }, 60s);
  EXPECT_TRUE(rec) << "no record \"" << msg << "\" for id " << id;
  return rec.value_or(json::object());
}

size_t countRecords(const std::vector<json>& records, const std::string& msg, const std::string& id) {
  size_t n = 0;
  for (const json& r : records) n += r.value("msg", "") == msg && r.value("id", "") == id;
  return n;
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// Waits until the service holds no connection: only its listener is left.
void waitNoConnections(const Service& svc) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (svc.OpenSockets() != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connections still open: " << svc.OpenSockets() - 1;
    std::this_thread::sleep_for(10ms);
  }
}

void expectWhole(int port, const std::string& id, uint64_t seed, uint64_t size) {
  TransferClient client(port);
  Outcome got = client.Download(id);
  EXPECT_EQ(got.status, 200) << id;
  EXPECT_TRUE(got.bodyComplete) << id;
  EXPECT_TRUE(got.body == DigestOf(seed, size)) << id << ": " << got.body.size() << " bytes, not the upload of "
                                                << size;
}

// A tmpfs of a given size mounted for the life of the object.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& size) : path(path) {
    fs::create_directories(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~Tmpfs() {
    if (mounted_) umount2(path.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  uint64_t freeBytes() const {
    struct statvfs st {};
    statvfs(path.c_str(), &st);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  std::string path;
  bool mounted_ = false;  // named apart from its accessor mounted()
  std::string error_;  // named apart from its accessor error()
};

// Fills the file system at dir until writes fail, then gives back `keep`
// bytes by shortening the filler. Returns the filler's path.
std::string fillAllBut(const std::string& dir, uint64_t keep) {
  std::string path = dir + "/filler";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  std::vector<char> block(1 << 16, 'f');
  off_t size = 0;
  for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(ftruncate(fd, size > static_cast<off_t>(keep) ? size - static_cast<off_t>(keep) : 0), 0);
  close(fd);
  return path;
}

TEST(ProcessFaults, FullDiskFailsTheUploadAndKeepsTheStoredArtifact) {
  TempDir dir;
  Tmpfs disk(dir.path() + "/data", "8m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs as the data directory (" << disk.error()
                 << "); the full-disk case needs to run as root";
  }
  Service::Options options;
  options.env["TOLVANE_DIR"] = dir.path() + "/data";
  auto svc = Service::Start(options);
  ASSERT_TRUE(svc);
  const int port = svc->port();
  TransferClient client(port);
  constexpr uint64_t artifactSize = 1 << 20;
  ASSERT_EQ(client.Upload("kept", artifactSize, 1).status, 201);

  // Room for a small upload, none for another megabyte.
  std::string filler = fillAllBut(dir.path() + "/data", 256 << 10);
  const uint64_t freeBefore = disk.freeBytes();
  ASSERT_LT(freeBefore, artifactSize);
  Outcome full = client.Upload("kept", artifactSize, 2);
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.smallBody, "failed to store artifact\n");
  json rec = recordFor(*svc, "artifact upload failed", "kept");
  EXPECT_EQ(rec.value("level", ""), "ERROR");
  const std::string cause = rec.value("error", "");
  EXPECT_EQ(cause.rfind("write " + svc->ContentDir() + "/kept.tmp-", 0), 0u) << cause;
  EXPECT_NE(cause.find(": no space left on device"), std::string::npos) << cause;

  // The partial temporary file is gone, and so is the space it took.
  EXPECT_TRUE(tempFiles(svc->ContentDir()).empty());
  EXPECT_EQ(disk.freeBytes(), freeBefore);
  expectWhole(port, "kept", 1, artifactSize);
  // What fits is still stored.
  EXPECT_EQ(client.Upload("small", 4096, 3).status, 201);
  expectWhole(port, "small", 3, 4096);

  fs::remove(filler);
  EXPECT_EQ(client.Upload("kept", artifactSize, 2).status, 200);
  expectWhole(port, "kept", 2, artifactSize);
  EXPECT_TRUE(tempFiles(svc->ContentDir()).empty());
  svc.reset();  // before the file system goes
}

// Reads the answer to a request already sent on c.
Response answerOn(Conn& c) { return c.Read(false, 60s); }

TEST(ProcessFaults, OutOfDescriptorsRetriesAcceptsAndServesEveryConnection) {
  // A low hard limit; the service raises its soft limit up to it.
  Service::Options options;
  options.nofile = {{32, 64}};

  auto svc = Service::Start(options);
  ASSERT_TRUE(svc);
  const Service::Counts idle = svc->IdleCounts();
  const int port = svc->port();
  ASSERT_EQ(svc->OpenFilesLimit(), 64);
  {
    TransferClient client(port);
    ASSERT_EQ(client.Upload("kept", 64 << 10, 5).status, 201);
    // UBSan checks a dynamic type the first time it meets it by probing the
    // object's memory through a pipe; with no descriptor left that probe
    // fails and a valid object is reported as having an invalid vptr. A
    // download while descriptors are plenty lets it meet the store's types.
    ASSERT_EQ(client.Download("kept").status, 200);
  }
  waitNoConnections(*svc);
  ASSERT_EQ(svc->OpenDescriptors(), idle.descriptors);
  const int room = 64 - idle.descriptors;
  ASSERT_GT(room, 4);

  // Take every free descriptor with connections the service has accepted,
  // one at a time so it is known which ones it holds.
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < room; ++i) {
    held.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(held.back()->connected());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (svc->OpenSockets() != 2 + i) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connection " << i << " not accepted";
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_EQ(svc->OpenDescriptors(), 64);

  const size_t before = svc->LogLines().size();
  constexpr int waitingUploads = 8;
  std::vector<std::unique_ptr<Conn>> waiting;
  for (int i = 0; i < waitingUploads; ++i) {
    waiting.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(waiting.back()->connected());  // the kernel completes it; accept is what fails
  }
  const std::string acceptError =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: too many open files; retrying in ";
  std::vector<std::string> pauses;
  ASSERT_TRUE(svc->WaitForRecord([&](const json& j) {
    std::string msg = j.value("msg", "");
    if (msg.rfind(acceptError, 0) == 0) pauses.push_back(msg.substr(acceptError.size()));
    return pauses.size() >= 3;
  }, 60s));
  EXPECT_EQ(pauses, (std::vector<std::string>{"5ms", "10ms", "20ms"}));
  for (const json& r : svc->RecordsSince(before)) {
    if (r.value("msg", "").rfind("http: Accept error: ", 0) == 0) {
      EXPECT_EQ(r.value("level", ""), "INFO");
    }
  }

  // With no descriptor left, a download cannot open its file and an upload
  // cannot create its temporary file. The artifact is there all the same:
  // the download is a server error a client retries, not a 404. The error
  // values of both are a type UBSan has not met before (see above), so
  // under UBSan they are left to the other builds.
  if (std::string(TOLVANE_SANITIZE_BUILD) != "address") {
    ASSERT_TRUE(held[0]->Send(MakeRequest("GET", "/artifact?id=kept")));
    Response unopened = answerOn(*held[0]);
    EXPECT_EQ(unopened.status, 500);
    EXPECT_EQ(unopened.body, "failed to open artifact\n");
    json opening = recordFor(*svc, "artifact download failed", "kept");
    EXPECT_EQ(opening.value("level", ""), "ERROR");
    EXPECT_EQ(opening.value("error", ""), "open " + svc->ContentDir() + "/kept: too many open files");

    ASSERT_TRUE(held[1]->Send(MakeRequest("POST", "/artifact?id=kept", "", "new content", true)));
    Response failed = answerOn(*held[1]);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "failed to store artifact\n");
    json rec = recordFor(*svc, "artifact upload failed", "kept");
    const std::string cause = rec.value("error", "");
    EXPECT_EQ(cause.rfind("open " + svc->ContentDir() + "/kept.tmp-", 0), 0u) << cause;
    EXPECT_NE(cause.find(": too many open files"), std::string::npos) << cause;
  }

  // Once the held connections close, the waiting ones are accepted and
  // served, and so are new ones.
  held.clear();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (svc->OpenSockets() != 1 + waitingUploads) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting connections not accepted";
    std::this_thread::sleep_for(10ms);
  }
  for (auto& c : waiting) {
    ASSERT_TRUE(c->Send(MakeRequest("GET", "/artifact?id=kept")));
    Response r = answerOn(*c);
    EXPECT_EQ(r.status, 200);
    Digest got;
    got.Add(r.body.data(), r.body.size());
    EXPECT_TRUE(got == DigestOf(5, 64 << 10)) << r.body.size() << " bytes";
  }
  waiting.clear();
  TransferClient client(port);
  EXPECT_EQ(client.Upload("kept", 1000, 6).status, 200);
  expectWhole(port, "kept", 6, 1000);
  EXPECT_TRUE(tempFiles(svc->ContentDir()).empty());
  client.Close();
  EXPECT_TRUE(svc->WaitForIdleCounts());
}

TEST(ProcessFaults, ContentDirectoryRemovedThenRecreated) {
  auto svc = Service::Start();
  ASSERT_TRUE(svc);
  const int port = svc->port();
  TransferClient client(port);
  constexpr uint64_t largeSize = 16 << 20;
  ASSERT_EQ(client.Upload("large", largeSize, 1).status, 201);
  ASSERT_EQ(client.Upload("small", 100, 2).status, 201);

  // A download under way when the directory goes: the service sends from
  // the file it opened.
  Conn inFlight(port);
  ASSERT_TRUE(inFlight.Send(MakeRequest("GET", "/artifact?id=large")));
  std::string head;
  std::vector<char> buf(1 << 16);
  size_t headEnd;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(inFlight.fd(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    head.append(buf.data(), static_cast<size_t>(n));
  }
  ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
  Digest got;
  got.Add(head.data() + headEnd + 4, head.size() - headEnd - 4);

  fs::remove_all(svc->ContentDir());
  Outcome lost = client.Upload("small", 100, 3);
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(lost.smallBody, "failed to store artifact\n");
  json rec = recordFor(*svc, "artifact upload failed", "small");
  const std::string cause = rec.value("error", "");
  EXPECT_EQ(cause.rfind("open " + svc->ContentDir() + "/small.tmp-", 0), 0u) << cause;
  EXPECT_NE(cause.find(": no such file or directory"), std::string::npos) << cause;
  Outcome gone = client.Download("small");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.smallBody, "artifact not found\n");
  recordFor(*svc, "artifact download rejected: not found", "small");

  while (got.size() < largeSize) {
    ssize_t n = recv(inFlight.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.Add(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_TRUE(got == DigestOf(1, largeSize)) << got.size() << " bytes";
  recordFor(*svc, "artifact downloaded", "large");
  inFlight.Close();

  // The directory back: uploads are stored again. The exists-check finds no
  // file, so an id stored before counts as new.
  fs::create_directory(svc->ContentDir());
  EXPECT_EQ(client.Upload("small", 200, 4).status, 201);
  EXPECT_EQ(recordFor(*svc, "artifact uploaded", "small").value("overwrite", true), false);
  expectWhole(port, "small", 4, 200);
  EXPECT_EQ(client.Upload("fresh", 300, 5).status, 201);
  expectWhole(port, "fresh", 5, 300);
  // An artifact whose file went with the directory stays gone.
  EXPECT_EQ(client.Download("large").status, 404);
}

// The seed of a randomised test: TOLVANE_TEST_SEED repeats a run.
uint64_t testSeed() {
  if (const char* s = std::getenv("TOLVANE_TEST_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return std::random_device()();
}

TEST(ProcessFaults, ClientsThatGoAwayAtRandomPoints) {
  const uint64_t seed = testSeed();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("TOLVANE_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };

  auto svc = Service::Start();
  ASSERT_TRUE(svc);
  const int port = svc->port();
  constexpr uint64_t stableSize = 3 << 20;
  {
    TransferClient client(port);
    ASSERT_EQ(client.Upload("stable", stableSize, 1).status, 201);
    ASSERT_EQ(client.Download("stable").status, 200);
  }

  // Per round one client that departs somewhere. What each departure must
  // leave in the log, counted once every connection has ended:
  //   inside an upload's head: nothing; inside its body: one failure;
  //   after the whole request: one success when it closes, either outcome
  //   when it resets (the reset may discard what the service has not read);
  //   inside a download's request: nothing; anywhere after it: one
  //   "downloaded" or one "failed to write" record.
  struct Expect {
    std::string id;
    uint64_t seed = 0, size = 0;
    bool records = false;    // exactly one record for id
    bool mustFail = false;   // ... and it is the failure
    bool mustStore = false;  // ... and it is the success
  };
  std::vector<Expect> uploads;
  size_t downloadsWithRecord = 0;
  constexpr int rounds = 240;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TransferClient client(port);
    const bool reset = below(2) == 0;
    if (below(2) == 0) {
      Expect e;
      // Every other upload aims at the stored artifact, which must survive.
      e.id = below(2) == 0 ? "stable" : "up-" + std::to_string(round);
      e.seed = 1000 + static_cast<uint64_t>(round);
      e.size = 1 + below(1 << 20);
      const uint64_t headSize = UploadHead(e.id, e.size).size();
      uint64_t at;
      switch (below(3)) {
        case 0: at = below(headSize); break;
        case 1: at = headSize + below(e.size); break;
        default: at = headSize + e.size; break;
      }
      if (e.id == "stable" && at >= headSize + e.size) at = headSize + e.size - 1;  // stable keeps its bytes
      Outcome out = client.Upload(e.id, e.size, e.seed, Departure::InRequest(at, reset));
      ASSERT_TRUE(out.connected);
      ASSERT_EQ(out.status, 0) << "an answer reached a client that had gone";
      e.records = at >= headSize;
      e.mustFail = at < headSize + e.size;
      e.mustStore = !e.mustFail && !reset;
      uploads.push_back(e);
    } else {
      const bool head = below(4) == 0;
      const uint64_t requestSize = DownloadRequest("stable", head).size();
      Departure d = below(3) == 0 ? Departure::InRequest(below(requestSize), reset)
                                  : Departure::InResponse(below(head ? 200 : stableSize + 200), reset);
      Outcome out = client.Download("stable", head, d);
      ASSERT_TRUE(out.connected);
      downloadsWithRecord += d.where == Departure::Where::InResponse;
      if (out.bodyComplete) {
        EXPECT_EQ(out.status, 200);
        if (!head) {
          EXPECT_TRUE(out.body == DigestOf(1, stableSize));
        }
      }
    }
  }

  // Every connection ends, and with it every thread it took.
  EXPECT_TRUE(svc->WaitForIdleCounts());
  EXPECT_TRUE(tempFiles(svc->ContentDir()).empty());

  // The log, now complete for those rounds.
  ASSERT_TRUE(svc->CatchUpLog());
  std::vector<json> records = svc->LogRecords();
  size_t stableDownloads = 0;
  for (const json& r : records) {
    std::string msg = r.value("msg", "");
    if (r.value("id", "") == "stable" && (msg == "artifact downloaded" || msg == "failed to write artifact to response")) {
      ++stableDownloads;
    }
    EXPECT_EQ(msg.rfind("http: panic", 0), std::string::npos) << r.dump();
  }
  // One from the warm-up download.
  EXPECT_EQ(stableDownloads, downloadsWithRecord + 1);
  for (const Expect& e : uploads) {
    if (e.id == "stable") continue;
    SCOPED_TRACE(e.id);
    const size_t failed = countRecords(records, "artifact upload failed", e.id);
    const size_t stored = countRecords(records, "artifact uploaded", e.id);
    EXPECT_EQ(failed + stored, e.records ? 1u : 0u);
    if (e.mustFail) {
      EXPECT_EQ(failed, e.records ? 1u : 0u);
    }
    if (e.mustStore) {
      EXPECT_EQ(stored, 1u);
    }
    TransferClient client(port);
    if (stored == 1) {
      expectWhole(port, e.id, e.seed, e.size);
    } else {
      EXPECT_EQ(client.Download(e.id).status, 404);
    }
  }
  size_t stableFailures = 0, stableUploads = 0;
  for (const Expect& e : uploads) stableUploads += e.id == "stable" && e.records;
  for (const json& r : records) stableFailures += r.value("msg", "") == "artifact upload failed" && r.value("id", "") == "stable";
  EXPECT_EQ(stableFailures, stableUploads);

  // Still whole, and the service still stores and serves.
  expectWhole(port, "stable", 1, stableSize);
  TransferClient client(port);
  EXPECT_EQ(client.Upload("after", 5000, 9).status, 201);
  expectWhole(port, "after", 9, 5000);
}

}  // namespace
}  // namespace tolvane::testing
