// Three instances behind Debian's nginx with the configuration from
// deploy/nginx/, on loopback: every id meets on one instance, a stopped
// instance takes only its own ids with it, and large bodies stream through
// the balancer in bounded memory. Skipped where nginx is not installed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string findNginx() {
  std::vector<std::string> dirs{"/usr/sbin", "/usr/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');) dirs.push_back(dir);
  }
  for (const auto& dir : dirs) {
    std::string candidate = dir + "/nginx";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs a command through the shell and returns its standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  pclose(p);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long statusFieldKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

bool canConnect(int port) {
  Conn c(port);
  return c.connected();
}

// nginx in the foreground with a prefix of its own, balancing the given
// instances with the rendered deploy/nginx configuration.
class Balancer {
 public:
  Balancer(const std::string& nginx, const std::vector<int>& instances) {
    port_ = FreePort();
    std::string render = std::string(TOLVANE_SOURCE_DIR) + "/deploy/nginx/render.sh 127.0.0.1:" +
                         std::to_string(port_);
    for (int p : instances) render += " 127.0.0.1:" + std::to_string(p);
    std::ofstream(dir.path() + "/tolvane.conf") << capture(render);

    const std::string& d = dir.path();
    std::ofstream conf(d + "/nginx.conf");
    // As root the workers would otherwise switch to a user that cannot
    // enter the temporary prefix.
    if (geteuid() == 0) conf << "user root;\n";
    conf << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log " << d << "/access.log;\n"
         << "  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  include " << d << "/tolvane.conf;\n"
         << "}\n";
    conf.close();

    // Everything the child needs is prepared before fork: other threads of
    // the test may hold the allocator's lock.
    const std::string stderrLog = d + "/stderr.log", confPath = d + "/nginx.conf", errorLog = d + "/error.log";
    childPid = fork();
    if (childPid == 0) {
      int log = open(stderrLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execl(nginx.c_str(), nginx.c_str(), "-p", d.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(), "-g",
            "daemon off;", static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  ~Balancer() {
    if (childPid <= 0) return;
    kill(childPid, SIGTERM);
    int st;
    waitpid(childPid, &st, 0);
  }

  // Waits until nginx accepts connections; false when it exited instead.
  bool WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      int st;
      if (waitpid(childPid, &st, WNOHANG) == childPid) {
        childPid = -1;
        return false;
      }
      if (canConnect(port_) && !WorkerPids().empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int port() const { return port_; }
  std::string Logs() const { return readFile(dir.path() + "/stderr.log") + readFile(dir.path() + "/error.log"); }

  std::vector<int> WorkerPids() const {
    std::vector<int> out;
    std::ifstream in("/proc/" + std::to_string(childPid) + "/task/" + std::to_string(childPid) + "/children");
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }

  long WorkerPeakRssKiB() const {
    long peak = -1;
    for (int pid : WorkerPids()) peak = std::max(peak, statusFieldKiB(pid, "VmHWM"));
    return peak;
  }

 private:
  TempDir dir;
  int port_ = 0;  // named apart from its accessor port()
  pid_t childPid = -1;
};

// Reads until the end of a response head; returns the head, leaves any body
// bytes that came with it in rest. Empty when nothing arrived in time.
std::string readHead(int fd, std::string& rest, std::chrono::milliseconds timeout) {
  std::string got = rest;
  rest.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = got.substr(end + 4);
      return got.substr(0, end + 4);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
}

class BalancerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string nginx = findNginx();
    if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (Debian package nginx); balancer not tested";
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
      instances.push_back(Service::Start());
      ASSERT_NE(instances.back(), nullptr);
      ports.push_back(instances.back()->port());
    }
    balancer = std::make_unique<Balancer>(nginx, ports);
    ASSERT_TRUE(balancer->WaitReady()) << balancer->Logs();
  }

  void TearDown() override {
    if (balancer && HasFailure()) std::cerr << "nginx logs:\n" << balancer->Logs();
  }

  // Indexes of the instances whose content directory holds a file for id.
  std::vector<int> holders(const std::string& id) const {
    std::vector<int> out;
    for (size_t i = 0; i < instances.size(); ++i) {
      if (instances[i] && fs::exists(instances[i]->ContentDir() + "/" + id)) out.push_back(static_cast<int>(i));
    }
    return out;
  }

  // Waits until nginx holds no connection to the port any more: the stopped
  // instance's side is gone, and a kept-alive connection nginx still had
  // would fail an upload that cannot be retried elsewhere.
  bool waitNoConnectionsTo(int port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool open = false;
      for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
          std::istringstream fields(line);
          std::string slot, local, remote, state;
          fields >> slot >> local >> remote >> state;
          bool toPort = remote.size() >= 5 && remote.compare(remote.size() - 5, 5, hex) == 0;
          if (toPort && (state == "01" || state == "08")) open = true;  // established, close-wait
        }
      }
      if (!open) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until an instance's temporary file for id holds at least size bytes.
  bool waitForPartialUpload(const std::string& id, uintmax_t size) const {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& svc : instances) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(svc->ContentDir(), ec)) {
          std::string name = entry.path().filename();
          if (name.rfind(id + ".tmp-", 0) == 0 && entry.file_size(ec) >= size) return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::vector<std::unique_ptr<Service>> instances;
  std::unique_ptr<Balancer> balancer;
};

struct Artifact {
  std::string id;
  std::string type;
  std::string body;
};

Response upload(Conn& c, const std::string& id, const std::string& type, const std::string& body) {
  EXPECT_TRUE(c.Send(MakeRequest("POST", "/artifact?id=" + id, "Content-Type: " + type + "\r\n", body, true)));
  return c.Read();
}

Response download(Conn& c, const std::string& id) {
  EXPECT_TRUE(c.Send(MakeRequest("GET", "/artifact?id=" + id)));
  return c.Read();
}

TEST_F(BalancerTest, EachIdLivesOnOneInstanceAndAStoppedInstanceTakesOnlyItsOwnIds) {
  std::vector<Artifact> artifacts;
  Content content(7);
  for (int i = 0; i < 300; ++i) {
    // Sizes from empty to a few pages, ids of every character class.
    std::string id = (i % 3 == 0 ? "build-" : i % 3 == 1 ? "job_" : "run@") + std::to_string(i) + "-X";
    artifacts.push_back({id, "application/x-test-" + std::to_string(i), content.Bytes((i * 97) % 9000)});
  }

  {
    Conn c(balancer->port());
    for (const auto& a : artifacts) ASSERT_EQ(upload(c, a.id, a.type, a.body).status, 201) << a.id;
  }
  std::map<std::string, int> home;
  std::array<int, 3> perInstance{};
  {
    Conn c(balancer->port());
    for (const auto& a : artifacts) {
      Response r = download(c, a.id);
      ASSERT_EQ(r.status, 200) << a.id;
      EXPECT_EQ(r.body, a.body) << a.id;
      EXPECT_EQ(r.Header("Content-Type"), a.type);
      auto where = holders(a.id);
      ASSERT_EQ(where.size(), 1u) << a.id << " is on " << where.size() << " instances";
      home[a.id] = where[0];
      ++perInstance[where[0]];
    }
  }
  // The hash spreads the ids: every instance got a share.
  for (int n : perInstance) EXPECT_GT(n, 30) << perInstance[0] << "/" << perInstance[1] << "/" << perInstance[2];

  const int stopped = 1;
  const int stoppedPort = instances[stopped]->port();
  instances[stopped]->Signal(SIGTERM);
  ExitStatus status = instances[stopped]->Wait();
  ASSERT_TRUE(status.exited && status.code == 0);
  // Its files go with it, as with a machine that is gone.
  fs::remove_all(instances[stopped]->ContentDir());
  ASSERT_TRUE(waitNoConnectionsTo(stoppedPort));

  std::vector<const Artifact*> orphans;
  {
    Conn c(balancer->port());
    for (const auto& a : artifacts) {
      Response r = download(c, a.id);
      if (home[a.id] == stopped) {
        EXPECT_EQ(r.status, 404) << a.id;
        EXPECT_EQ(r.body, "artifact not found\n");
        orphans.push_back(&a);
      } else {
        EXPECT_EQ(r.status, 200) << a.id;
        EXPECT_EQ(r.body, a.body) << a.id;
        EXPECT_EQ(holders(a.id), std::vector<int>{home[a.id]}) << a.id;
      }
    }
  }
  ASSERT_FALSE(orphans.empty());

  Conn c(balancer->port());
  std::array<int, 3> moved{};
  for (const Artifact* a : orphans) {
    std::string again = "again:" + a->body;
    ASSERT_EQ(upload(c, a->id, a->type, again).status, 201) << a->id;
    auto where = holders(a->id);
    ASSERT_EQ(where.size(), 1u) << a->id;
    EXPECT_NE(where[0], stopped);
    ++moved[where[0]];
    Response r = download(c, a->id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, again);
  }
  EXPECT_EQ(moved[0] + moved[2], static_cast<int>(orphans.size()));
}

// The service decodes the query, so an escaped id names the same artifact
// as its plain spelling and must reach the same instance.
TEST_F(BalancerTest, EscapedAndPlainSpellingsOfAnIdMeetOnOneInstance) {
  struct Case {
    std::string sent, read, file;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    cases.push_back({"team%40job" + n, "team@job" + n, "team@job" + n});
    cases.push_back({"a@b%2D" + n + "%5fc%40d", "a@b-" + n + "_c@d", "a@b-" + n + "_c@d"});
    cases.push_back({"x@" + n, "x%40" + n, "x@" + n});
  }
  Conn c(balancer->port());
  for (const auto& k : cases) {
    ASSERT_EQ(upload(c, k.sent, "text/plain", "body of " + k.file).status, 201) << k.sent;
    Response r = download(c, k.read);
    EXPECT_EQ(r.status, 200) << k.sent << " read as " << k.read;
    EXPECT_EQ(r.body, "body of " + k.file);
    EXPECT_EQ(holders(k.file).size(), 1u) << k.file;
  }

  // An escape the balancer does not decode could land anywhere, so it is
  // refused before it reaches an instance.
  for (std::string id : {"%41bc", "a%40b%40c%40d%40e%40f"}) {
    Response r = upload(c, id, "text/plain", "x");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  size_t files = 0;
  for (const auto& svc : instances) {
    files += static_cast<size_t>(std::distance(fs::directory_iterator(svc->ContentDir()), fs::directory_iterator()));
  }
  EXPECT_EQ(files, cases.size());
}

TEST_F(BalancerTest, LargeBodiesStreamThroughInBoundedMemory) {
  constexpr uint64_t artifactSize = 256ull << 20;
  {
    Conn c(balancer->port());
    ASSERT_EQ(upload(c, "warm", "text/plain", std::string(4096, 'w')).status, 201);
    ASSERT_EQ(download(c, "warm").status, 200);
  }
  const long nginxIdle = balancer->WorkerPeakRssKiB();
  std::vector<long> idle;
  for (const auto& svc : instances) idle.push_back(svc->PeakRssKiB());
  ASSERT_GT(nginxIdle, 0);

  // Upload with "Expect: 100-continue", as curl sends for a large body: the
  // interim answer must come while the body is still held back.
  Digest sent;
  {
    Conn c(balancer->port());
    ASSERT_TRUE(c.Send(MakeRequest("POST", "/artifact?id=big",
                                   "Content-Length: " + std::to_string(artifactSize) + "\r\nExpect: 100-continue\r\n")));
    std::string rest;
    std::string interim = readHead(c.fd(), rest, 30s);
    ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
    Content content(42);
    std::vector<char> buf(1 << 20);
    for (uint64_t left = artifactSize; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      content.Fill(buf.data(), n);
      sent.Add(buf.data(), n);
      ASSERT_TRUE(SendAll(c.fd(), buf.data(), n));
      left -= n;
      // Halfway, the instance is already writing what came so far: the body
      // streams through instead of being gathered by nginx first.
      if (left == artifactSize / 2) {
        ASSERT_TRUE(waitForPartialUpload("big", 16 << 20)) << "no instance receives the body yet";
      }
    }
    std::string head = readHead(c.fd(), rest, 120s);
    ASSERT_EQ(head.rfind("HTTP/1.1 201 ", 0), 0u) << head;
  }
  auto where = holders("big");
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(fs::file_size(instances[where[0]]->ContentDir() + "/big"), artifactSize);

  Digest got;
  {
    Conn c(balancer->port());
    ASSERT_TRUE(c.Send(MakeRequest("GET", "/artifact?id=big")));
    std::string rest;
    std::string head = readHead(c.fd(), rest, 30s);
    ASSERT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    ASSERT_NE(head.find("Content-Length: " + std::to_string(artifactSize) + "\r\n"), std::string::npos) << head;
    got.Add(rest.data(), rest.size());
    std::vector<char> buf(1 << 20);
    while (got.size() < artifactSize) {
      ssize_t n = recv(c.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.Add(buf.data(), static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got.size(), artifactSize);
  EXPECT_EQ(got.hash(), sent.hash());

  // Neither the balancer nor an instance held the body: growth stays far
  // below its 256 MiB.
  const long nginxPeak = balancer->WorkerPeakRssKiB();
  std::cout << "peak RSS growth for 256 MiB up and down: nginx worker " << nginxPeak - nginxIdle << " KiB";
  for (size_t i = 0; i < instances.size(); ++i) std::cout << ", instance " << i << " " << instances[i]->PeakRssKiB() - idle[i] << " KiB";
  std::cout << "\n";
  EXPECT_LE(nginxPeak - nginxIdle, 32 * 1024) << "nginx idle " << nginxIdle << " KiB, peak " << nginxPeak << " KiB";
  for (size_t i = 0; i < instances.size(); ++i) {
    const long peak = instances[i]->PeakRssKiB();
    EXPECT_LE(peak - idle[i], 32 * 1024) << "instance " << i << " idle " << idle[i] << " KiB, peak " << peak;
  }
}

// curl waits a second for the interim answer before it sends a large body
// anyway; its trace shows whether the answer came or the wait ran out.
TEST_F(BalancerTest, CurlGetsItsContinueWithoutWaitingItOut) {
  TempDir dir;
  const std::string file = dir.path() + "/body";
  {
    std::ofstream out(file, std::ios::binary);
    out << Content(3).Bytes(2 << 20);
  }
  std::string url = "http://127.0.0.1:" + std::to_string(balancer->port()) + "/artifact?id=curl-expect";
  std::string trace = capture("curl -sS -v --fail -o /dev/null -H 'Expect: 100-continue' --data-binary @" + file +
                              " '" + url + "' 2>&1");
  EXPECT_NE(trace.find("< HTTP/1.1 100 Continue"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Done waiting for 100-continue"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< HTTP/1.1 201 Created"), std::string::npos) << trace;
  std::string back = capture("curl -sS --fail '" + url + "'");
  EXPECT_EQ(back, readFile(file));
}

}  // namespace
}  // namespace tolvane::testing
