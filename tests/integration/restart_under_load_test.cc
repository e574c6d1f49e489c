// Restarts that refuse nothing: a holder of its own keeps the API and admin
// listening sockets, as a service manager does with socket activation, and
// hands them to each generation of the service through LISTEN_FDS. Clients
// upload and download the whole time while the service is stopped with
// SIGTERM and started again twice: no request may be refused or fail, and
// every artifact acknowledged before a restart is there after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A loopback listening socket on a port of its own; its port.
int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Keeps the two sockets and starts generations of the service on them.
class socketHolder {
 public:
  socketHolder() {
    api = listenLoopback(apiPort);
    admin = listenLoopback(adminPort);
  }
  ~socketHolder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(api);
    ::close(admin);
  }
  bool ready() const { return api >= 0 && admin >= 0; }

  // Starts a generation with env and its standard error to log.
  void Start(const std::map<std::string, std::string>& env, const std::string& log) {
    std::vector<std::string> strings = {"LISTEN_FDS=2", "LISTEN_FDNAMES=api:admin", "PATH=/usr/bin:/bin",
                                        "LISTEN_PID=0000000000"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = ::getenv(name)) strings.push_back(std::string(name) + "=" + v);
    }
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp = ExecStrings(strings);
    char* pidDigits = strings[3].data() + std::strlen("LISTEN_PID=");
    const char* argv[] = {TOLVANE_BINARY, "serve", nullptr};
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      unsigned long self = static_cast<unsigned long>(::getpid());
      for (int i = 9; i >= 0; --i, self /= 10) pidDigits[i] = static_cast<char>('0' + self % 10);
      // Moved out of the way first: a socket may already be 3 or 4, where
      // dup2 would keep its close-on-exec flag.
      int a = ::fcntl(api, F_DUPFD_CLOEXEC, 10), b = ::fcntl(admin, F_DUPFD_CLOEXEC, 10);
      int l = ::fcntl(logFd, F_DUPFD_CLOEXEC, 10);
      ::dup2(l, 1);
      ::dup2(l, 2);
      ::dup2(a, 3);
      ::dup2(b, 4);
      ::close_range(5, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(TOLVANE_BINARY, const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(logFd);
  }

  // SIGTERM, then the exit status once it has ended.
  int Stop() {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    const ExitStatus ended = DecodeExitStatus(st);
    return ended.exited ? ended.code : 128 + ended.signal;
  }

  int apiPort = 0, adminPort = 0;

 private:
  int api = -1, admin = -1;
  pid_t pid = -1;
};

std::vector<json> records(const std::string& log) {
  std::vector<json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line, nullptr, false));
  return out;
}

std::optional<json> startRecord(const std::string& log) {
  for (const json& r : records(log)) {
    if (r.is_object() && r["msg"] == "tolvane listening") return r;
  }
  return std::nullopt;
}

TEST(RestartUnderLoadTest, RestartsRefuseNothingAndLoseNothing) {
  TempDir data;
  socketHolder holder;
  ASSERT_TRUE(holder.ready());
  const std::map<std::string, std::string> env = {
      {"TOLVANE_ADDR", "127.0.0.1:1"}, {"TOLVANE_DIR", data.path()}, {"TOLVANE_KEEP_ARTIFACTS", "1"}};
  holder.Start(env, data.path() + "/log-0");

  constexpr int clients = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::mutex mu;
  std::map<std::string, std::string> acknowledged;  // id -> body, guarded by mu
  std::vector<std::string> failures;                // guarded by mu
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      Content content(static_cast<uint64_t>(k) + 1);
      for (int i = 0; !stop; ++i) {
        const std::string id = "c" + std::to_string(k) + "-" + std::to_string(i);
        const std::string body = content.Bytes(512 + static_cast<size_t>(i % 5) * 3000);
        Response up = Roundtrip(holder.apiPort, MakeRequest("POST", "/artifact?id=" + id, "", body, true));
        if (up.status != 201) {
          fail("upload " + id + ": " + std::to_string(up.status) + " " + up.body);
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          acknowledged[id] = body;
        }
        // One of this client's earlier artifacts, maybe from before a restart.
        const std::string earlier = "c" + std::to_string(k) + "-" + std::to_string(i / 2);
        std::string want;
        {
          std::lock_guard<std::mutex> lock(mu);
          auto it = acknowledged.find(earlier);
          if (it == acknowledged.end()) continue;  // its upload failed, which is recorded
          want = it->second;
        }
        Response down = Roundtrip(holder.apiPort, MakeRequest("GET", "/artifact?id=" + earlier));
        if (down.status != 200 || down.body != want) fail("download " + earlier + ": " + std::to_string(down.status));
        requests += 2;
      }
    });
  }
  // Stops and joins the clients on every way out of the test.
  struct joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    void Join() {
      stop = true;
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
    ~joiner() { Join(); }
  } joined{stop, threads};
  auto waitForRequests = [&](int more) {
    const int target = requests + more;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (requests < target && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  };

  for (int generation = 1; generation <= 2; ++generation) {
    waitForRequests(200);
    size_t before;
    {
      std::lock_guard<std::mutex> lock(mu);
      before = acknowledged.size();
    }
    const std::string previous = data.path() + "/log-" + std::to_string(generation - 1);
    EXPECT_EQ(holder.Stop(), 0) << "generation " << generation - 1 << " did not stop cleanly:\n"
                                << std::ifstream(previous).rdbuf();
    const std::string log = data.path() + "/log-" + std::to_string(generation);
    holder.Start(env, log);
    waitForRequests(200);
    std::optional<json> started = startRecord(log);
    ASSERT_TRUE(started) << "generation " << generation;
    EXPECT_EQ((*started)["socket_activated"], true);
    EXPECT_GE((*started)["kept_artifacts"].get<size_t>(), before);
  }
  joined.Join();

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed requests, the first: " << failures.front();
  for (const auto& [id, body] : acknowledged) {
    Response r = Roundtrip(holder.apiPort, MakeRequest("GET", "/artifact?id=" + id));
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_TRUE(r.body == body) << id;
  }
  // The admin listener is the second socket.
  EXPECT_EQ(Roundtrip(holder.adminPort, MakeRequest("GET", "/livez")).status, 200);
  // The last generation stops as cleanly as the others (a sanitizer build
  // reports what it found in the exit status).
  EXPECT_EQ(holder.Stop(), 0) << "generation 2 did not stop cleanly:\n" << std::ifstream(data.path() + "/log-2").rdbuf();
}

// Debian's systemd-socket-activate hands over named sockets the same way
// (and replaces itself with the service, so it cannot restart it).
TEST(RestartUnderLoadTest, StartsUnderSystemdSocketActivate) {
  const std::string tool = "/usr/bin/systemd-socket-activate";
  if (::access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << tool << " is not installed (Debian package systemd)";
  TempDir data;
  const int apiPort = FreePort(), adminPort = FreePort();
  const std::string log = data.path() + "/log";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::setenv("TOLVANE_ADDR", "127.0.0.1:1", 1);
    ::setenv("TOLVANE_DIR", data.path().c_str(), 1);
    const std::string l1 = "--listen=127.0.0.1:" + std::to_string(apiPort);
    const std::string l2 = "--listen=127.0.0.1:" + std::to_string(adminPort);
    ::execl(tool.c_str(), tool.c_str(), "-E", "TOLVANE_ADDR", "-E", "TOLVANE_DIR", "--fdname=api:admin", l1.c_str(),
            l2.c_str(), TOLVANE_BINARY, "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The tool starts the service at the first connection, which waits in the
  // socket's queue meanwhile.
  Response r;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((r = Roundtrip(apiPort, MakeRequest("GET", "/artifact?id=none"))).status == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Roundtrip(adminPort, MakeRequest("GET", "/livez")).status, 200);
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  const ExitStatus ended = DecodeExitStatus(st);
  EXPECT_TRUE(ended.exited && ended.code == 0) << "exit " << ended.code << ", signal " << ended.signal;
  std::optional<json> started = startRecord(log);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["socket_activated"], true);
  EXPECT_EQ((*started)["addr"], "127.0.0.1:1") << "the address as configured, though unused";
  EXPECT_FALSE(started->contains("kept_artifacts"));
}

}  // namespace
}  // namespace tolvane::testing
