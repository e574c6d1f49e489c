// Several instances over one bucket of the tests' object store (a real
// radosgw): any instance serves any artifact, an overwrite is seen by all
// at once, an instance killed under load loses nothing it acknowledged, a
// store that stops answering gives 500s (never 201, never 404) and a
// readiness of 503 until it is back, and start-up refuses a store it
// cannot use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base64/base64.h"
#include "internal/digest/sha256.h"
#include "tests/support/raw_http.h"
#include "tests/support/s3_bucket.h"
#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane {
namespace {

using testing::MakeRequest;
using testing::Roundtrip;

// Builds the value of an HTTP Repr-Digest header for bytes: the label sha-256, then the base64 of
// the SHA-256 of the bytes between colons, to compare with what an instance sends or to declare on
// an upload.
std::string reprDigest(const std::string& bytes) {
  return "sha-256=:" + base64::Encode(digest::Bytes(digest::Sha256Of(bytes).value)) + ":";
}

// A TCP relay to the store that the test can cut: while cut, it takes
// every connection and drops it at once, and drops those it relays, so the
// store neither answers nor refuses cleanly; restored, it relays again.
class cuttableProxy {
 public:
  // Binds to loopback with port 0 so the kernel picks a free port, which getsockname then reads
  // back. On any failure it returns with port_ still 0 and no acceptor thread, which the test
  // catches with ASSERT_GT(proxy.port(), 0).
  explicit cuttableProxy(int target) : target(target) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
  }
  // The order matters: stopping is set before the listener is shut down, so the failing accept in
  // acceptLoop returns instead of retrying. The acceptor is joined before Cut, so no relay thread
  // is added while relays is walked. Cut wakes every relay, so each join can finish.
  ~cuttableProxy() {
    stopping = true;
    shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    Cut();
    for (std::thread& t : relays) t.join();
    close(listener);
  }
  int port() const { return port_; }

  // The flag comes first, so new connections are dropped and relay loops exit. Shutting down every
  // open socket wakes relays blocked in poll or read. The relay threads close the descriptors
  // themselves. The lock is needed because relay erases from open concurrently.
  void Cut() {
    cut = true;
    std::lock_guard<std::mutex> lock(mu);
    for (int fd : open) shutdown(fd, SHUT_RDWR);
  }
  // Only clears the flag: connections already cut stay closed, and only connections accepted from
  // now on are relayed.
  void Restore() { cut = false; }

 private:
  void acceptLoop() {
    for (;;) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the loop only once the destructor has set stopping; otherwise it
      // simply retries.
      if (client < 0) {
        if (stopping) return;
        continue;
      }
      // While cut, a client is accepted and closed at once, so the instance sees a connection that
      // ends without an answer rather than a refusal.
      if (cut) {
        close(client);
        continue;
      }
      // Each client gets its own upstream connection to the store's loopback port; if that connect
      // fails, the client is dropped the same way.
      int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(target));
      if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(upstream);
        close(client);
        continue;
      }
      // Both descriptors are registered under mu before the relay starts, so a Cut that comes
      // right after still reaches them.
      std::lock_guard<std::mutex> lock(mu);
      open.push_back(client);
      open.push_back(upstream);
      relays.emplace_back([this, client, upstream] { relay(client, upstream); });
    }
  }
  void relay(int a, int b) {
    char buf[64 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 200 ms poll timeout means a relay notices cut at least that often even with no traffic.
    // A poll error also ends the relay.
    while (!cut && poll(fds, 2, 200) >= 0) {
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // Whatever one side sends is forwarded whole to the other. A read of 0 (end of stream), a
        // read error or a failed send ends both directions.
        ended = n <= 0 || !testing::SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
      }
      if (ended) break;
    }
    std::lock_guard<std::mutex> lock(mu);
    // The descriptors are removed from open before they are closed, so Cut never shuts down a
    // descriptor number the process has already reused.
    std::erase(open, a);
    std::erase(open, b);
    close(a);
    close(b);
  }

  const int target;
  int listener = -1;
  int port_ = 0;  // named apart from its accessor port()
  // Both flags are read by the acceptor and relay threads without the lock.
  std::atomic<bool> cut{false}, stopping{false};
  std::thread acceptor;
  std::mutex mu;
  // Descriptors of live relayed connections, client and upstream, guarded by mu.
  std::vector<int> open;
  // One thread per accepted connection; finished ones stay here until the destructor joins them
  // all.
  std::vector<std::thread> relays;
};

class ScaleOutTest : public testing::BucketTest {
 protected:
  // Starts from the shared S3 settings and points every instance at this fixture's bucket under
  // the prefix runs/, which StartupRecordAndLifecycleRule checks in the log and the bucket's
  // lifecycle rule.
  std::map<std::string, std::string> settings() const {
    std::map<std::string, std::string> s = testing::ServiceS3Settings(env);
    s["TOLVANE_S3_BUCKET"] = bucket.name;
    s["TOLVANE_S3_PREFIX"] = "runs/";
    return s;
  }
  // Entries in extra replace or add settings key by key. A null result means the instance did not
  // start, which each test asserts against.
  std::unique_ptr<testing::Service> start(std::map<std::string, std::string> extra = {}) {
    testing::Service::Options options;
    options.env = settings();
    for (auto& [k, v] : extra) options.env[k] = v;
    return testing::Service::Start(options);
  }
};

TEST_F(ScaleOutTest, EveryInstanceServesEveryArtifact) {
  std::vector<std::unique_ptr<testing::Service>> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(start());
    ASSERT_TRUE(s.back());
  }
  // 1536 KiB + 7 = 1,572,871 bytes, uploaded through instance 0 and read back through instances 1
  // and 2.
  const std::string first = testing::Content(11).Bytes(1536 * 1024 + 7);
  testing::Response put = Roundtrip(s[0]->port(), MakeRequest("POST", "/artifact?id=shared",
                                                             "Content-Type: application/x-tar\r\n", first, true));
  ASSERT_EQ(put.status, 201) << put.body;
  for (int i : {1, 2}) {
    testing::Response got =
        Roundtrip(s[i]->port(), MakeRequest("GET", "/artifact?id=shared", "Want-Repr-Digest: sha-256=1\r\n"));
    ASSERT_EQ(got.status, 200) << i;
    EXPECT_TRUE(got.body == first) << i;
    EXPECT_EQ(got.Header("Content-Type"), "application/x-tar");
    EXPECT_EQ(got.Header("Repr-Digest"), reprDigest(first));
  }

  // An overwrite through one instance is what every other serves next.
  const std::string second = testing::Content(12).Bytes(700 * 1024);
  put = Roundtrip(s[1]->port(), MakeRequest("POST", "/artifact?id=shared", "Content-Type: text/plain\r\n", second, true));
  // The id exists now, so an overwrite answers 200 where the first upload answered 201.
  ASSERT_EQ(put.status, 200) << put.body;
  for (int i : {0, 2}) {
    testing::Response got = Roundtrip(s[i]->port(), MakeRequest("GET", "/artifact?id=shared"));
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == second) << i;
    EXPECT_EQ(got.Header("Content-Type"), "text/plain");
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(second.size()));
  }

  // Ranges, conditions and HEAD as from the local store.
  testing::Response range =
      Roundtrip(s[2]->port(), MakeRequest("GET", "/artifact?id=shared", "Range: bytes=10-29\r\n"));
  // The range 10-29 is inclusive, so 20 bytes, hence substr(10, 20); Content-Range carries the
  // full size, 700 × 1024 = 716800.
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, second.substr(10, 20));
  EXPECT_EQ(range.Header("Content-Range"), "bytes 10-29/" + std::to_string(second.size()));
  testing::Response suffix = Roundtrip(s[0]->port(), MakeRequest("GET", "/artifact?id=shared", "Range: bytes=-5\r\n"));
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, second.substr(second.size() - 5));
  // Two ranges give a multipart/byteranges answer; only the presence of the second part's bytes is
  // checked.
  testing::Response many =
      Roundtrip(s[1]->port(), MakeRequest("GET", "/artifact?id=shared", "Range: bytes=0-1,100-103\r\n"));
  EXPECT_EQ(many.status, 206);
  EXPECT_NE(many.body.find(second.substr(100, 4)), std::string::npos);
  EXPECT_NE(many.Header("Content-Type").find("multipart/byteranges"), std::string::npos);
  testing::Response tagged =
      Roundtrip(s[0]->port(), MakeRequest("GET", "/artifact?id=shared", "Want-Repr-Digest: sha-256=1\r\n"));
  // The ETag comes from instance 0 and is sent as If-None-Match to instance 2, so a 304 shows that
  // the tag is the same across instances.
  const std::string etag = tagged.Header("ETag");
  ASSERT_FALSE(etag.empty());
  testing::Response unchanged =
      Roundtrip(s[2]->port(), MakeRequest("GET", "/artifact?id=shared", "If-None-Match: " + etag + "\r\n"));
  EXPECT_EQ(unchanged.status, 304);
  testing::Response head = Roundtrip(s[1]->port(), MakeRequest("HEAD", "/artifact?id=shared"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(second.size()));

  // A verified upload whose bytes do not match stores nothing anywhere.
  put = Roundtrip(s[2]->port(), MakeRequest("POST", "/artifact?id=shared",
                                            "Repr-Digest: " + reprDigest("other") + "\r\n", first, true));
  // The declared digest is that of "other" while the body is first, so the upload is refused, and
  // the check after it shows the object still holds second.
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, "digest mismatch\n");
  testing::Response still = Roundtrip(s[0]->port(), MakeRequest("GET", "/artifact?id=shared"));
  EXPECT_TRUE(still.body == second);
  testing::Response absent = Roundtrip(s[1]->port(), MakeRequest("GET", "/artifact?id=never"));
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, "artifact not found\n");
}

TEST_F(ScaleOutTest, KilledInstanceLosesNothingAcknowledged) {
  std::vector<std::unique_ptr<testing::Service>> s;
  for (int i = 0; i < 3; ++i) {
    s.push_back(start());
    ASSERT_TRUE(s.back());
  }
  // The ports are taken before the kill, so workers keep sending to instance 0's port after it is
  // gone.
  std::vector<int> ports;
  for (auto& service : s) ports.push_back(service->port());

  // Each worker owns its ids, so what it last had acknowledged is what any
  // download must give, or an upload whose answer it never got.
  struct version {
    uint64_t seed, size;
  };
  struct idState {
    bool acked = false;
    std::vector<version> allowed;  // acknowledged last, then unanswered attempts after it
  };
  // 6 workers × 24 operations. Even operations upload and odd ones download.
  constexpr int workers = 6, opsPerWorker = 24, idsPerWorker = 3;
  std::mutex mu;
  std::map<std::string, idState> ids;
  std::atomic<int> wrongBytes{0}, survivorsFailed{0};

  auto work = [&](int w) {
    std::mt19937 random(static_cast<unsigned>(w));
    std::vector<std::unique_ptr<testing::TransferClient>> clients;
    for (int port : ports) clients.push_back(std::make_unique<testing::TransferClient>(port));
    for (int op = 0; op < opsPerWorker; ++op) {
      // Instances rotate per operation; only instance 0 is killed, so a failure there is expected
      // and is not counted.
      const int instance = (op + w) % 3;
      // With op % 3 as the id, each id is both uploaded and downloaded. For example, op 0 uploads
      // id 0, op 3 downloads id 0 and op 6 uploads it again.
      const std::string id = "w" + std::to_string(w) + "-" + std::to_string(op % idsPerWorker);
      testing::TransferClient& client = *clients[instance];
      if (op % 2 == 0) {
        // The seed w × 1000 + op is distinct for every upload, since op stays below 1000. The size
        // lies between 1024 and 1024 + 2 MiB - 1.
        version v{static_cast<uint64_t>(w * 1000 + op), 1024 + random() % (2 * 1024 * 1024)};
        testing::Outcome out = client.Upload(id, v.size, v.seed);
        std::lock_guard<std::mutex> lock(mu);
        if (out.status == 200 || out.status == 201) {
          ids[id].acked = true;
          // An acknowledgment replaces every earlier candidate: from now on only this version, or
          // a later unanswered one, may be served.
          ids[id].allowed = {v};
        } else {
          // Killed on the way, or refused: may or may not be stored.
          ids[id].allowed.push_back(v);
          if (instance != 0) survivorsFailed++;
          client.Close();
        }
      } else {
        testing::Outcome out = client.Download(id);
        // A status of 0 is treated as no answer at all; that counts only against the surviving
        // instances.
        if (out.status == 0) {
          if (instance != 0) survivorsFailed++;
          client.Close();
          continue;
        }
        std::lock_guard<std::mutex> lock(mu);
        // An id never uploaded gets an empty state here, with acked false, so a 404 for it is
        // accepted.
        const idState& state = ids[id];
        if (out.status == 404) {
          if (state.acked) wrongBytes++;
          continue;
        }
        bool matches = false;
        for (const version& v : state.allowed) matches = matches || out.body == testing::DigestOf(v.seed, v.size);
        // Besides matching an allowed version's digest, the answer must be a 200 with its body
        // complete.
        if (out.status != 200 || !out.bodyComplete || !matches) wrongBytes++;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);
  // Mid-way through the load, without warning.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // SIGKILL gives instance 0 no chance to finish or clean up, about 700 ms into the load.
  s[0]->Signal(SIGKILL);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(wrongBytes.load(), 0);
  EXPECT_EQ(survivorsFailed.load(), 0);
  // Every acknowledged upload is there, through both survivors.
  for (const auto& [id, state] : ids) {
    if (!state.acked) continue;
    for (int i : {1, 2}) {
      testing::TransferClient client(ports[i]);
      testing::Outcome out = client.Download(id);
      bool matches = false;
      for (const version& v : state.allowed) matches = matches || out.body == testing::DigestOf(v.seed, v.size);
      EXPECT_TRUE(out.status == 200 && matches) << id << " via " << i << ": " << out.status;
    }
  }
}

TEST_F(ScaleOutTest, StoreOutageIsA500AndUnreadyUntilItIsBack) {
  // The real store's port becomes the proxy's target, and the instance is pointed at the proxy
  // with an admin port of its own.
  s3::Endpoint store = s3::ParseEndpoint(env["TOLVANE_S3_ENDPOINT"]).value;
  cuttableProxy proxy(store.port);
  ASSERT_GT(proxy.port(), 0);
  const int admin = testing::FreePort();
  auto s = start({{"TOLVANE_S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(proxy.port())},
                  {"TOLVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(s);
  // Written while the store is reachable, so its reads can be checked during and after the outage.
  ASSERT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=before", "", "kept", true)).status, 201);
  EXPECT_EQ(testing::GetOnceListening(admin, "/readyz").status, 200);

  // After the cut, an overwrite and a new id both give 500, never 201. An existing and an absent
  // id both give 500, never 404, since the store gives no answer to tell them apart.
  proxy.Cut();
  const struct {
    std::string request;
    std::string body;
  } rows[] = {
      {MakeRequest("POST", "/artifact?id=before", "", "new", true), "failed to store artifact\n"},
      {MakeRequest("POST", "/artifact?id=fresh", "", "new", true), "failed to store artifact\n"},
      {MakeRequest("GET", "/artifact?id=before"), "failed to open artifact\n"},
      {MakeRequest("GET", "/artifact?id=fresh"), "failed to open artifact\n"},
  };
  for (const auto& row : rows) {
    testing::Response got = Roundtrip(s->port(), row.request);
    EXPECT_EQ(got.status, 500) << row.request;
    EXPECT_EQ(got.body, row.body) << row.request;
  }
  testing::Response ready = Roundtrip(admin, MakeRequest("GET", "/readyz"));
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "object store unreachable\n");
  testing::Response metrics = Roundtrip(admin, MakeRequest("GET", "/metrics"));
  // The metrics must show the single successful put_object, the failed get_object calls under code
  // error, and a duration count for get_object.
  EXPECT_NE(metrics.body.find("tolvane_object_store_requests_total{op=\"put_object\",code=\"200\"} 1"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("tolvane_object_store_requests_total{op=\"get_object\",code=\"error\"}"),
            std::string::npos);
  EXPECT_NE(metrics.body.find("tolvane_object_store_request_duration_seconds_count{op=\"get_object\"}"),
            std::string::npos);

  // The store back: answers recover without a restart.
  proxy.Restore();
  testing::Response got = Roundtrip(s->port(), MakeRequest("GET", "/artifact?id=before"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "kept");
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=fresh", "", "new", true)).status, 201);
  EXPECT_EQ(Roundtrip(admin, MakeRequest("GET", "/readyz")).status, 200);
}

TEST_F(ScaleOutTest, StartupRecordAndLifecycleRule) {
  const int admin = testing::FreePort();
  auto s = start({{"TOLVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  ASSERT_TRUE(s);
  std::optional<nlohmann::json> record = s->WaitForMsg("tolvane listening");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["s3_endpoint"], env["TOLVANE_S3_ENDPOINT"]);
  EXPECT_EQ((*record)["s3_bucket"], bucket.name);
  EXPECT_EQ((*record)["s3_prefix"], "runs/");
  const std::string dump = record->dump();
  // The s3_endpoint key must appear in the serialized record itself.
  EXPECT_LT(dump.find("\"s3_endpoint\""), dump.size());
  // No log line may contain the secret key or the access key id.
  for (const std::string& line : s->LogLines()) {
    EXPECT_EQ(line.find(env["AWS_SECRET_ACCESS_KEY"]), std::string::npos) << line;
    EXPECT_EQ(line.find(env["AWS_ACCESS_KEY_ID"]), std::string::npos) << line;
  }
  // The bucket's lifecycle configuration must contain a rule whose prefix is runs/.
  Result<std::string> rules = bucket.client->GetLifecycle();
  ASSERT_FALSE(rules.err) << rules.err.Text();
  EXPECT_NE(rules.value.find("<Prefix>runs/</Prefix>"), std::string::npos) << rules.value;
}

TEST_F(ScaleOutTest, StartupRefusesAStoreItCannotUse) {
  const std::string secret = env["AWS_SECRET_ACCESS_KEY"];
  const struct {
    const char* name;
    std::map<std::string, std::string> change;
    std::string msg;
    std::string settingName;  // for "invalid setting"
  } rows[] = {
      {"nothing listening", {{"TOLVANE_S3_ENDPOINT", "http://127.0.0.1:" + std::to_string(testing::FreePort())}},
       "object store unusable", ""},
      {"wrong secret", {{"AWS_SECRET_ACCESS_KEY", secret + "x"}}, "object store unusable", ""},
      {"absent bucket", {{"TOLVANE_S3_BUCKET", testing::FreshBucketName()}}, "object store unusable", ""},
      {"no bucket", {{"TOLVANE_S3_BUCKET", ""}}, "invalid setting", "TOLVANE_S3_BUCKET"},
      {"endpoint without a port", {{"TOLVANE_S3_ENDPOINT", "http://127.0.0.1"}}, "invalid setting",
       "TOLVANE_S3_ENDPOINT"},
      {"a store limit beside the bucket's quota", {{"TOLVANE_MAX_STORE_BYTES", "1000"}}, "invalid setting",
       "TOLVANE_MAX_STORE_BYTES"},
      {"no key", {{"AWS_ACCESS_KEY_ID", ""}}, "invalid setting", "AWS_ACCESS_KEY_ID"},
  };
  // Each case starts from the fixture's settings, changes only its own keys, and gets a fresh
  // directory and a free port. The run must exit with code 1 within 30 s.
  for (const auto& row : rows) {
    std::map<std::string, std::string> e = settings();
    for (const auto& [k, v] : row.change) e[k] = v;
    testing::TempDir dir;
    e["TOLVANE_DIR"] = dir.path();
    e["TOLVANE_ADDR"] = "127.0.0.1:" + std::to_string(testing::FreePort());
    testing::RunResult run = testing::RunTolvane({"tolvane", "serve"}, e, std::chrono::seconds(30));
    EXPECT_TRUE(run.status.exited && run.status.code == 1) << row.name << ": " << run.err;
    EXPECT_NE(run.err.find("\"msg\":\"" + row.msg + "\""), std::string::npos) << row.name << ": " << run.err;
    // Only the invalid setting cases name the setting at fault; for the others settingName is
    // empty and this check is skipped.
    if (!row.settingName.empty()) {
      EXPECT_NE(run.err.find("\"name\":\"" + row.settingName + "\""), std::string::npos) << row.name << ": " << run.err;
    }
    // A refused start must never log that it is listening, and its standard error must never
    // contain the secret.
    EXPECT_EQ(run.err.find("tolvane listening"), std::string::npos) << row.name;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << row.name;
  }
}

}  // namespace
}  // namespace tolvane
