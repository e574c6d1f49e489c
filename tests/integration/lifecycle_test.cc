// The executable's command line, start-up checks and lifecycle, seen from
// outside: exit statuses, standard output and error, log records, signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

std::vector<json> parseLines(const std::string& text) {
  std::vector<json> out;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    out.push_back(json::parse(line));
    line.clear();
  }
  EXPECT_TRUE(line.empty()) << "log output must end with a line feed";
  return out;
}

std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  ordered_json record = ordered_json::parse(line);
  for (auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

// Waits until the upload of id has reached the store: its temporary file
// exists, so its handler is running and now reads the body.
bool waitForUploadInStore(const Service& s, const std::string& id) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.ContentDir(), ec)) {
      if (e.path().filename().string().rfind(id + ".tmp-", 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until connecting to port is refused.
bool waitRefused(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (!Conn(port).connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct UsageCase {
  std::vector<std::string> argv;
};

class LifecycleUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(LifecycleUsageTest, PrintsUsageWithProgramAsInvokedAndExitsOne) {
  const auto& argv = GetParam().argv;
  RunResult r = RunTolvane(argv, {});
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: " + argv[0] + " <version|serve>\n");
}

INSTANTIATE_TEST_SUITE_P(Commands, LifecycleUsageTest,
                         ::testing::Values(UsageCase{{"./bin/x"}}, UsageCase{{"tolvane", "Serve"}},
                                           UsageCase{{"tolvane", "SERVE"}}, UsageCase{{"t", "--version"}},
                                           UsageCase{{"/usr/local/bin/tolvane", "-h"}},
                                           UsageCase{{"tolvane", ""}}, UsageCase{{"tolvane", "versions"}}));

TEST(LifecycleVersion, PrintsVersionWithoutEnvironmentOrLog) {
  for (auto argv : std::vector<std::vector<std::string>>{{"tolvane", "version"}, {"tolvane", "version", "serve", "x"}}) {
    RunResult r = RunTolvane(argv, {});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, "0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(LifecycleEnvironment, MissingVariablesAreReportedInOrder) {
  TempDir dir;
  fs::create_directories(dir.path() + "/content");
  std::ofstream(dir.path() + "/content/keep") << "x";

  struct Case {
    std::map<std::string, std::string> env;
    std::string name;
  } cases[] = {
      {{}, "TOLVANE_ADDR"},
      {{{"TOLVANE_ADDR", ""}, {"TOLVANE_DIR", dir.path()}}, "TOLVANE_ADDR"},
      {{{"TOLVANE_DIR", dir.path()}}, "TOLVANE_ADDR"},
      {{{"TOLVANE_ADDR", "127.0.0.1:1"}}, "TOLVANE_DIR"},
      {{{"TOLVANE_ADDR", "127.0.0.1:1"}, {"TOLVANE_DIR", ""}}, "TOLVANE_DIR"},
  };
  for (auto& c : cases) {
    RunResult r = RunTolvane({"tolvane", "serve"}, c.env);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    auto records = parseLines(r.err);
    ASSERT_EQ(records.size(), 1u) << r.err;
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["msg"], "missing required environment variable");
    EXPECT_EQ(records[0]["name"], c.name);
    EXPECT_EQ(keysOf(r.err.substr(0, r.err.find('\n'))),
              (std::vector<std::string>{"time", "level", "msg", "name"}));
    // Nothing on disk is touched before both variables are known.
    EXPECT_TRUE(fs::exists(dir.path() + "/content/keep"));
  }
}

TEST(LifecycleStorage, DirectoryFailuresAreReported) {
  TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  // A data directory below a regular file can be neither cleaned nor made.
  RunResult r = RunTolvane({"tolvane", "serve"},
                           {{"TOLVANE_ADDR", "127.0.0.1:1"}, {"TOLVANE_DIR", dir.path() + "/file/data"}});
  EXPECT_EQ(r.status.code, 1);
  auto records = parseLines(r.err);
  ASSERT_EQ(records.size(), 1u) << r.err;
  EXPECT_EQ(records[0]["level"], "ERROR");
  std::string msg = records[0]["msg"];
  EXPECT_TRUE(msg == "failed to clean storage dir" || msg == "failed to create storage dir") << msg;
  EXPECT_EQ(records[0]["dir"], dir.path() + "/file/data/content");
  EXPECT_NE(records[0]["error"].get<std::string>().find("not a directory"), std::string::npos) << r.err;
}

TEST(LifecycleStorage, ContentDirectoryIsEmptiedAndCreated) {
  TempDir dir;
  // An earlier run's files, and a plain file standing where the directory goes.
  struct Case {
    std::string dataDir;
    std::function<void()> prepare;
  } cases[] = {
      {dir.path() + "/a/",
       [&] {
         fs::create_directories(dir.path() + "/a/content/sub");
         std::ofstream(dir.path() + "/a/content/old") << "x";
         std::ofstream(dir.path() + "/a/content/sub/old.tmp-1") << "x";
       }},
      {dir.path() + "/b", [&] {
         fs::create_directories(dir.path() + "/b");
         std::ofstream(dir.path() + "/b/content") << "plain file";
       }},
      {dir.path() + "/new/deeper/./x/..", [] {}},
  };
  for (auto& c : cases) {
    c.prepare();
    auto s = Service::Start({.args = {"serve"}, .env = {{"TOLVANE_DIR", c.dataDir}}});
    ASSERT_TRUE(s);
    auto rec = s->WaitForMsg("tolvane listening");
    ASSERT_TRUE(rec);
    std::string content = fs::weakly_canonical(c.dataDir + "/content").string();
    EXPECT_EQ((*rec)["dir"], fs::path(content).lexically_normal().string());
    ASSERT_TRUE(fs::is_directory(content));
    EXPECT_TRUE(fs::is_empty(content));
    struct stat st {};
    ASSERT_EQ(stat(content.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~[] { mode_t m = umask(0); umask(m); return m; }());
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Wait().code, 0);
  }
}

TEST(LifecycleServe, StartupRecordAndCleanStopOnSigterm) {
  auto s = Service::Start({.args = {"serve", "extra", "args"}, .env = {}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForMsg("tolvane listening"));
  auto lines = s->LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(keysOf(lines[0]), (std::vector<std::string>{"time", "level", "msg", "version", "addr", "dir", "swagger_ui"}));
  auto first = json::parse(lines[0]);
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["version"], "0.1.0");
  EXPECT_EQ(first["addr"], "127.0.0.1:" + std::to_string(s->port()));
  EXPECT_EQ(first["dir"], s->DataDir() + "/content");
  EXPECT_EQ(first["swagger_ui"], "/swagger/");

  // A path without a route is answered by the router.
  Response root = Roundtrip(s->port(), MakeRequest("GET", "/"));
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "404 page not found\n");

  s->Signal(SIGTERM);
  ExitStatus st = s->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
  auto records = s->LogRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["msg"], "shutting down, waiting for active connections to finish");
  EXPECT_EQ(records[1]["timeout"], "30s");
  EXPECT_EQ(records[2]["msg"], "shutdown complete");
  EXPECT_EQ(records[2].size(), 3u);  // time, level, msg only
}

TEST(LifecycleServe, IdleKeepAliveConnectionDoesNotDelayStop) {
  auto s = Service::Start();
  ASSERT_TRUE(s);
  Conn idle(s->port());
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/nothing-here")));
  EXPECT_EQ(idle.Read().status, 404);
  Conn fresh(s->port());  // connected, nothing sent
  s->Signal(SIGINT);
  ExitStatus st = s->Wait(std::chrono::seconds(20));
  EXPECT_EQ(st.code, 0);
  EXPECT_FALSE(st.timedOut);
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(fresh.WaitClosed());
}

TEST(LifecycleServe, InFlightRequestFinishesWhileNewConnectionsAreRefused) {
  auto s = Service::Start();
  ASSERT_TRUE(s);
  Conn upload(s->port());
  std::string body(1000, 'b');
  ASSERT_TRUE(upload.Send("POST /artifact?id=slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                          body.substr(0, 10)));
  ASSERT_TRUE(waitForUploadInStore(*s, "slow"));
  s->Signal(SIGTERM);
  ASSERT_TRUE(s->WaitForMsg("shutting down, waiting for active connections to finish"));
  // The listener closes right after that record; the upload is still open.
  EXPECT_TRUE(waitRefused(s->port())) << "new connections were still accepted";

  ASSERT_TRUE(upload.Send(body.substr(10)));
  Response r = upload.Read();
  EXPECT_EQ(r.status, 201);
  ExitStatus st = s->Wait(std::chrono::seconds(20));
  EXPECT_EQ(st.code, 0);
  ASSERT_TRUE(s->WaitForMsg("shutdown complete", std::chrono::milliseconds(100)));
}

TEST(LifecycleServe, SecondSignalTerminatesDuringShutdown) {
  auto s = Service::Start();
  ASSERT_TRUE(s);
  Conn upload(s->port());
  ASSERT_TRUE(upload.Send("POST /artifact?id=slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc"));
  ASSERT_TRUE(waitForUploadInStore(*s, "slow"));
  s->Signal(SIGTERM);
  ASSERT_TRUE(s->WaitForMsg("shutting down, waiting for active connections to finish"));
  s->Signal(SIGINT);
  ExitStatus st = s->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signal, SIGINT);
  for (auto& rec : s->LogRecords()) EXPECT_NE(rec["msg"], "shutdown complete");
}

TEST(LifecycleServe, AddressInUseEndsWithServerExited) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  for (std::string bad : {taken, std::string("127.0.0.1:notaport"), std::string("nonsense")}) {
    auto s = Service::Start({.args = {"serve"}, .env = {{"TOLVANE_ADDR", bad}}, .waitReady = false});
    ASSERT_TRUE(s);
    ExitStatus st = s->Wait(std::chrono::seconds(20));
    EXPECT_EQ(st.code, 1) << bad;
    auto records = s->LogRecords();
    ASSERT_EQ(records.size(), 2u) << bad;
    EXPECT_EQ(records[0]["msg"], "tolvane listening");
    EXPECT_EQ(records[0]["addr"], bad);
    EXPECT_EQ(records[1]["level"], "ERROR");
    EXPECT_EQ(records[1]["msg"], "server exited");
    EXPECT_NE(records[1]["error"].get<std::string>(), "");
  }
  std::string err;
  {
    auto s = Service::Start({.args = {"serve"}, .env = {{"TOLVANE_ADDR", taken}}, .waitReady = false});
    s->Wait(std::chrono::seconds(20));
    err = s->LogRecords().back()["error"];
  }
  EXPECT_NE(err.find(taken), std::string::npos) << err;
  EXPECT_NE(err.find("address already in use"), std::string::npos) << err;
  close(fd);
}

// Runs the executable with standard output and error a pipe whose reader is
// already gone, as in `tolvane version | true`; returns the wait status.
int runIntoClosedPipe(std::vector<std::string> argv) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);  // before the fork: no reader exists anywhere
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  char* env[] = {nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    execve(TOLVANE_BINARY, av.data(), env);
    _exit(127);
  }
  close(fds[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST(LifecycleBrokenPipe, VersionIntoAClosedPipeExitsZero) {
  int st = runIntoClosedPipe({"tolvane", "version"});
  ASSERT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(LifecycleBrokenPipe, StopWithStandardErrorAClosedPipeExitsZero) {
  auto s = Service::Start({.args = {"serve"}, .env = {}, .waitReady = true, .closeStderr = true});
  ASSERT_TRUE(s);
  // Served while every record it writes fails.
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("GET", "/")).status, 404);
  s->Signal(SIGTERM);
  ExitStatus st = s->Wait(std::chrono::seconds(20));
  EXPECT_FALSE(st.signaled) << "ended by signal " << st.signal;
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

// The soft and hard RLIMIT_NOFILE of a running process, from /proc.
std::pair<std::string, std::string> openFilesLimit(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(LifecycleLimits, SoftDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr unsigned long soft = 256;
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= soft) {
    GTEST_SKIP() << "needs a finite hard descriptor limit above " << soft;
  }
  if (own.rlim_cur < 2 * soft) GTEST_SKIP() << "the test itself needs more than " << soft << " descriptors";
  auto s = Service::Start({.args = {"serve"}, .env = {}, .nofile = std::pair{soft, own.rlim_max}});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WaitForMsg("tolvane listening"));
  std::string hard = std::to_string(own.rlim_max);
  EXPECT_EQ(openFilesLimit(s->pid()), std::make_pair(hard, hard));
  // More connections at once than the old soft limit, each answered.
  std::vector<std::unique_ptr<Conn>> conns;
  for (unsigned long i = 0; i < soft + 44; ++i) {
    conns.push_back(std::make_unique<Conn>(s->port()));
    ASSERT_TRUE(conns.back()->connected()) << i;
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(conns[i]->Send(MakeRequest("GET", "/"))) << i;
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_EQ(conns[i]->Read().status, 404) << i;
  }
  s->Signal(SIGTERM);
  EXPECT_EQ(s->Wait().code, 0);
}

// Without descriptors for the stop trigger's pipe (a limit of 4 leaves one
// beside the standard three) or the result queue's (5 leaves two), the
// service could never be stopped or never learn that serving ended: it must
// not start.
TEST(LifecycleLimits, NoDescriptorForTheStopTriggerOrResultQueueFailsTheStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtime makes pipes of its own to check memory (UBSan's
  // vptr check), so it fails first when descriptors run out.
  GTEST_SKIP() << "needs a build without sanitizers: their runtime needs descriptors of its own";
#endif
  for (unsigned long limit : {4ul, 5ul}) {
    SCOPED_TRACE(limit);
    auto s = Service::Start({.args = {"serve"}, .env = {}, .waitReady = false, .nofile = std::pair{limit, limit}});
    ASSERT_TRUE(s);
    ExitStatus st = s->Wait(std::chrono::seconds(20));
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    auto records = s->LogRecords();
    ASSERT_EQ(records.size(), 1u) << (records.empty() ? "" : records.back().dump());
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["msg"], "failed to start");
    EXPECT_EQ(records[0]["error"], "pipe2: too many open files");
    EXPECT_EQ(records[0].size(), 4u);  // time, level, msg, error
  }
}

}  // namespace
}  // namespace tolvane::testing
