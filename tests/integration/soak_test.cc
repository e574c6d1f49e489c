// Sixteen clients against the built executable for a bounded time: uploads,
// overwrites, downloads and HEAD requests on a few dozen ids with random
// sizes, some of them going away part way. A checker then holds every answer
// against what the clients sent: a download is byte for byte one of the
// uploads sent to its id, and every status is one the rules allow at that
// moment. The service ends at rest: its descriptors and threads back at
// their idle counts. TOLVANE_SOAK_SECONDS sets the duration (default 60),
// TOLVANE_TEST_SEED repeats a run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int clientCount = 16;
constexpr int ids = 32;
constexpr auto lifetime = 15min;

struct Op {
  enum class Kind { Upload, Get, Head } kind;
  std::string id;
  uint64_t seed = 0;  // uploads: body is Content(seed) of size bytes
  uint64_t size = 0;
  Departure departure;
  bool reachesHandler = true;  // the service read the whole request head
  bool wholeRequest = true;    // every byte of the request was meant to go out
  Clock::time_point start;     // before the first byte was sent
  Clock::time_point end;       // after the last byte was read
  Outcome out;
};

uint64_t seedFromEnv() {
  if (const char* s = std::getenv("TOLVANE_TEST_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return std::random_device()();
}

int soakSeconds() {
  if (const char* s = std::getenv("TOLVANE_SOAK_SECONDS"); s && *s) return std::max(1, std::atoi(s));
  return 60;
}

// Mostly small, some up to 4 MiB: one in ten up to 4 KiB, then 45% up to
// 64 KiB, 30% up to 1 MiB, 15% up to 4 MiB.
uint64_t randomSize(std::mt19937_64& rng) {
  auto upTo = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n)(rng); };
  const uint64_t bucket = upTo(19);
  if (bucket < 2) return upTo(4 << 10);
  if (bucket < 11) return upTo(64 << 10);
  if (bucket < 17) return upTo(1 << 20);
  return upTo(4 << 20);
}

// One client: a persistent connection, reopened after each departure.
void runClient(int port, int index, uint64_t seed, Clock::time_point until, std::vector<Op>& ops,
               uint64_t& bytes) {
  std::mt19937_64 rng(seed + static_cast<uint64_t>(index) * 0x9e3779b97f4a7c15ull);
  auto below = [&](uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  TransferClient client(port);
  uint64_t uploads = 0;
  while (Clock::now() < until) {
    Op op;
    op.id = "soak-" + std::to_string(below(ids));
    const uint64_t kind = below(20);
    op.kind = kind < 7 ? Op::Kind::Upload : kind < 16 ? Op::Kind::Get : Op::Kind::Head;
    const bool departs = below(8) == 0;
    const bool reset = below(2) == 0;
    if (op.kind == Op::Kind::Upload) {
      op.seed = (static_cast<uint64_t>(index + 1) << 40) | ++uploads;
      op.size = randomSize(rng);
      const uint64_t head = UploadHead(op.id, op.size).size();
      if (departs) {
        switch (below(3)) {
          case 0: op.departure = Departure::InRequest(below(head), reset); break;
          case 1: op.departure = Departure::InRequest(head + below(op.size), reset); break;
          default: op.departure = Departure::InRequest(head + op.size, reset); break;  // the answer is lost
        }
        op.reachesHandler = op.departure.at >= head;
        op.wholeRequest = op.departure.at >= head + op.size;
      }
      op.start = Clock::now();
      op.out = client.Upload(op.id, op.size, op.seed, op.departure);
    } else {
      const bool isHead = op.kind == Op::Kind::Head;
      if (departs) {
        const uint64_t request = DownloadRequest(op.id, isHead).size();
        op.departure = below(3) == 0 ? Departure::InRequest(below(request), reset)
                                     : Departure::InResponse(below(isHead ? 200 : 4 << 20), reset);
        op.reachesHandler = op.wholeRequest = op.departure.where == Departure::Where::InResponse;
      }
      op.start = Clock::now();
      op.out = client.Download(op.id, isHead, op.departure);
    }
    op.end = Clock::now();
    ops.push_back(std::move(op));
  }
  bytes = client.BodyBytes();
}

// Holds every answer against the rules; returns one line per violation.
class Checker {
 public:
  explicit Checker(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      if (op.kind == Op::Kind::Upload && op.wholeRequest && op.out.requestSent) byId[op.id].push_back(&op);
    }
  }

  std::vector<std::string> Check(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      const bool departed = op.departure.where != Departure::Where::Never;
      if (!departed && op.out.status == 0) fail(op, "no answer");
      if (op.out.status == 0) continue;
      if (op.kind == Op::Kind::Upload) {
        checkUpload(op);
      } else {
        checkDownload(op, departed);
      }
    }
    return violations;
  }

  size_t verifiedDownloads = 0;

 private:
  // An upload of this id, other than self, fully sent and started before t.
  bool sentBefore(const std::string& id, Clock::time_point t, const Op* self, uint64_t* size = nullptr,
                  const Digest* digest = nullptr) const {
    auto it = byId.find(id);
    if (it == byId.end()) return false;
    for (const Op* u : it->second) {
      if (u == self || u->start >= t) continue;
      if (size && u->size != *size) continue;
      if (digest && !(digestOf(*u) == *digest)) continue;
      return true;
    }
    return false;
  }

  // Whether an upload of this id was answered with success before t and
  // cannot have expired by t: the artifact then exists at t.
  bool storedBefore(const std::string& id, Clock::time_point t) const {
    auto it = byId.find(id);
    if (it == byId.end()) return false;
    for (const Op* u : it->second) {
      if (u->out.status / 100 == 2 && u->end < t && t < u->start + lifetime) return true;
    }
    return false;
  }

  void checkUpload(const Op& op) {
    switch (op.out.status) {
      case 201:
        if (storedBefore(op.id, op.start)) fail(op, "201 for an id stored before");
        break;
      case 200:
        if (!sentBefore(op.id, op.end, &op)) fail(op, "200 with no earlier upload of the id");
        break;
      default:
        fail(op, "upload answered " + std::to_string(op.out.status));
    }
    if (op.out.status / 100 == 2 && !op.wholeRequest) fail(op, "success for an upload not fully sent");
  }

  void checkDownload(const Op& op, bool departed) {
    const bool isHead = op.kind == Op::Kind::Head;
    switch (op.out.status) {
      case 404:
        if (storedBefore(op.id, op.start)) fail(op, "404 for an id stored before");
        if (op.out.bodyComplete && op.out.smallBody != (isHead ? "" : "artifact not found\n")) {
          fail(op, "404 body \"" + op.out.smallBody + "\"");
        }
        break;
      case 200: {
        if (op.out.contentLength < 0) {
          fail(op, "200 without a Content-Length");
          break;
        }
        uint64_t length = static_cast<uint64_t>(op.out.contentLength);
        if (!sentBefore(op.id, op.end, nullptr, &length)) fail(op, "a length no upload had");
        if (isHead) break;
        if (!op.out.bodyComplete) {
          if (!departed) fail(op, "body cut short");
          break;
        }
        if (!sentBefore(op.id, op.end, nullptr, &length, &op.out.body)) {
          fail(op, "bytes that are none of the uploads sent to the id");
        }
        ++verifiedDownloads;
        break;
      }
      default:
        fail(op, "download answered " + std::to_string(op.out.status));
    }
  }

  void fail(const Op& op, const std::string& what) {
    const char* kind = op.kind == Op::Kind::Upload ? "POST" : op.kind == Op::Kind::Get ? "GET" : "HEAD";
    violations.push_back(std::string(kind) + " " + op.id + " (size " + std::to_string(op.size) + "): " + what);
  }

  const Digest& digestOf(const Op& upload) const {
    auto it = digests.find(upload.seed);
    if (it == digests.end()) it = digests.emplace(upload.seed, DigestOf(upload.seed, upload.size)).first;
    return it->second;
  }

  std::map<std::string, std::vector<const Op*>> byId;
  mutable std::map<uint64_t, Digest> digests;  // by upload seed
  std::vector<std::string> violations;
};

TEST(Soak, ConcurrentClientsGetOnlyAllowedAnswersAndTheServiceReturnsToRest) {
  const uint64_t seed = seedFromEnv();
  const int seconds = soakSeconds();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("TOLVANE_TEST_SEED=" + std::to_string(seed));

  auto svc = Service::Start();
  ASSERT_TRUE(svc);
  const Service::Counts idle = svc->IdleCounts();
  ASSERT_GT(idle.descriptors, 0);

  std::vector<std::vector<Op>> perClient(clientCount);
  std::vector<uint64_t> bytes(clientCount);
  const auto begin = Clock::now();
  const auto until = begin + std::chrono::seconds(seconds);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < clientCount; ++i) {
      clients.emplace_back(runClient, svc->port(), i, seed, until, std::ref(perClient[i]), std::ref(bytes[i]));
    }
    for (auto& t : clients) t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  std::vector<Op> ops;
  for (auto& v : perClient) std::move(v.begin(), v.end(), std::back_inserter(ops));
  uint64_t moved = 0;
  for (uint64_t b : bytes) moved += b;

  // At rest again, then the log is complete for every request.
  EXPECT_TRUE(svc->WaitForIdleCounts());
  const int fdsAfter = svc->OpenDescriptors(), threadsAfter = svc->Threads();
  ASSERT_TRUE(svc->CatchUpLog());

  Checker checker(ops);
  std::vector<std::string> violations = checker.Check(ops);
  for (size_t i = 0; i < violations.size() && i < 50; ++i) ADD_FAILURE() << violations[i];
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations";
  EXPECT_GT(checker.verifiedDownloads, 0u);

  // One record per request that reached the routes, none of them a failure
  // but those of clients that went away.
  size_t uploadsHandled = 0, downloadsHandled = 0, departedUploads = 0, departedDownloads = 0;
  for (const Op& op : ops) {
    const bool departed = op.departure.where != Departure::Where::Never;
    if (op.kind == Op::Kind::Upload) {
      uploadsHandled += op.reachesHandler;
      departedUploads += op.reachesHandler && departed;
    } else {
      downloadsHandled += op.reachesHandler;
      departedDownloads += op.reachesHandler && departed;
    }
  }
  std::map<std::string, size_t> byMsg;
  for (const json& r : svc->LogRecords()) {
    const std::string msg = r.value("msg", "");
    if (r.value("id", "").rfind("soak-", 0) == 0) ++byMsg[msg];
    const std::string level = r.value("level", "");
    if (level != "INFO" && msg != "artifact upload failed" && msg != "failed to write artifact to response") {
      ADD_FAILURE() << "unexpected record: " << r.dump();
    }
    EXPECT_EQ(msg.rfind("http: ", 0), std::string::npos) << r.dump();
  }
  EXPECT_EQ(byMsg["artifact uploaded"] + byMsg["artifact upload failed"], uploadsHandled);
  EXPECT_LE(byMsg["artifact upload failed"], departedUploads);
  EXPECT_EQ(byMsg["artifact downloaded"] + byMsg["failed to write artifact to response"] +
                byMsg["artifact download rejected: not found"],
            downloadsHandled);
  EXPECT_LE(byMsg["failed to write artifact to response"], departedDownloads);

  std::printf("[ soak ] %d s, %d clients, seed %llu: %zu requests (%.1f/s), %.1f MiB of bodies moved (%.1f MiB/s)\n",
              seconds, clientCount, static_cast<unsigned long long>(seed), ops.size(), ops.size() / elapsed,
              moved / 1048576.0, moved / 1048576.0 / elapsed);
  std::printf("[ soak ] %zu departures, %zu downloads verified by digest; descriptors %d idle / %d after, "
              "threads %d idle / %d after\n",
              static_cast<size_t>(std::count_if(ops.begin(), ops.end(), [](const Op& o) {
                return o.departure.where != Departure::Where::Never;
              })),
              checker.verifiedDownloads, idle.descriptors, fdsAfter, idle.threads, threadsAfter);
  RecordProperty("requests", std::to_string(ops.size()));
  RecordProperty("bytes_moved", std::to_string(moved));
}

}  // namespace
}  // namespace tolvane::testing
