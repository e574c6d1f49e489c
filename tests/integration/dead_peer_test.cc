// A client that vanishes without a word (its machine died: no FIN, no RST)
// in the middle of an upload or a download. The whole service runs in this
// process with short keep-alive settings; an nftables rule on loopback drops
// every packet the client sends, and the connection, its thread and the
// upload's temporary file must go by themselves, after which a shutdown
// finds nothing to wait for.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.gen.h"
#include "internal/http/server.h"
#include "internal/log/logger.h"
#include "service/server.h"
#include "service/store.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Conn;

// Short enough for a test; the bound on unacknowledged data equals
// idle + count * interval as in the service's own settings.
const http::PeerProbe testProbe{1s, 1s, 2, 3000ms};
// How long the test waits for the server to notice, well past the budget.
constexpr auto giveUpAfter = 30s;

int countEntries(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

int threads() { return countEntries("/proc/self/task"); }

int sockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

bool hasTempFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A table of its own that drops what one local port sends over loopback;
// removed when the object goes, however the test ends.
class dropFromPort {
 public:
  explicit dropFromPort(int port) : table("tolvane_dead_peer_" + std::to_string(::getpid())) {
    (void)run("nft delete table inet " + table);
    added = run("nft add table inet " + table) == 0 &&
            run("nft add chain inet " + table + " in '{ type filter hook input priority -300 ; }'") == 0 &&
            run("nft add rule inet " + table + " in tcp sport " + std::to_string(port) + " drop") == 0;
  }
  ~dropFromPort() { (void)run("nft delete table inet " + table); }
  bool added = false;

 private:
  std::string table;
};

// Reads a body of the given size made of one repeated byte.
class patternReader : public io::Reader {
 public:
  explicit patternReader(size_t size) : left(size) {}
  io::ReadResult Read(char* buf, size_t len) override {
    size_t n = std::min(len, left);
    std::fill(buf, buf + n, 'x');
    left -= n;
    return {n, Error()};
  }

 private:
  size_t left;
};

class DeadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add an nftables rule";
    if (run("nft --version") != 0) GTEST_SKIP() << "nft is not installed (scripts/deps.sh installs it)";
    log::SetDefault(&logger);
    store = NewStore(dir.path(), std::chrono::minutes(15));
    artifacts = NewArtifactServer(*store);
    port = tolvane::testing::FreePort();
    server = std::make_unique<http::Server>("127.0.0.1:" + std::to_string(port),
                                             api::HandlerWithOptions(*artifacts, api::BindingOptions{}), testProbe);
    serve = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (!Conn(port).connected()) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "server did not come up";
      std::this_thread::sleep_for(5ms);
    }
    // Wait for the probe connections' threads to end.
    giveUp = std::chrono::steady_clock::now() + 10s;
    idleThreads = threads();
    for (;;) {
      std::this_thread::sleep_for(100ms);
      int now = threads();
      if (now == idleThreads) break;
      idleThreads = now;
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "thread count does not settle";
    }
    idleSockets = sockets();
  }

  void TearDown() override {
    if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + 10s);
    log::SetDefault(nullptr);
  }

  // Drops what client sends from now on, then waits until the server has
  // let go of its connection: only the client's socket is left beside the
  // listener, the connection's thread has ended, and no temporary file
  // remains. The shutdown that follows has nothing to wait for.
  void vanishAndExpectCleanup(Conn& client, const std::string& wantMsg) {
    dropFromPort drop(localPort(client.fd()));
    ASSERT_TRUE(drop.added) << "could not add the nftables rule";
    const auto giveUp = std::chrono::steady_clock::now() + giveUpAfter;
    while (!(sockets() == idleSockets + 1 && threads() == idleThreads && !hasTempFile(dir.path()))) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp)
          << "still held: sockets " << sockets() << " (idle " << idleSockets << " + the client's), threads "
          << threads() << " (idle " << idleThreads << "), temporary file " << hasTempFile(dir.path());
      std::this_thread::sleep_for(50ms);
    }
    // The upload's read ends "connection timed out"; a send may report
    // the dropped connection as a broken pipe.
    (void)recordWith(wantMsg);

    EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 2s).ok());
    EXPECT_TRUE(serve.get() == http::ErrServerClosed);
    server.reset();
  }

  std::string recordWith(const std::string& msg) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : lines) {
      if (l.find("\"msg\":\"" + msg + "\"") != std::string::npos) return l;
    }
    ADD_FAILURE() << "no record " << msg;
    return {};
  }

  tolvane::testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  log::Logger logger{[this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(line);
  }};
  std::unique_ptr<Store> store;
  std::unique_ptr<api::ServerInterface> artifacts;
  int port = 0;
  std::unique_ptr<http::Server> server;
  std::future<Error> serve;
  int idleThreads = 0;
  int idleSockets = 0;
};

TEST_F(DeadPeerTest, VanishedUploaderIsDroppedWithItsTemporaryFile) {
  Conn client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("POST /artifact?id=dead HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n" +
                          std::string(64 * 1024, 'x')));
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (!hasTempFile(dir.path())) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the upload did not start";
    std::this_thread::sleep_for(10ms);
  }
  vanishAndExpectCleanup(client, "artifact upload failed");
  EXPECT_EQ(countEntries(dir.path()), 0);
}

// The server has sent more than the client took: what is unacknowledged
// runs into the bound, not into the system's quarter of an hour of
// retransmissions.
TEST_F(DeadPeerTest, VanishedDownloaderIsDropped) {
  patternReader body(32 << 20);
  ASSERT_TRUE(store->Put("big", body, "application/octet-stream").err.ok());
  Conn client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send("GET /artifact?id=big HTTP/1.1\r\nHost: t\r\n\r\n"));
  char buf[4096];
  ASSERT_GT(::recv(client.fd(), buf, sizeof buf, 0), 0);
  vanishAndExpectCleanup(client, "failed to write artifact to response");
}

}  // namespace
}  // namespace tolvane
