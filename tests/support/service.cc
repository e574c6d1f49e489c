/*
 * Starts the executable as a child process and watches it. spawn forks with pipes for standard
 * output and error, and RunProgram drains both pipes and reaps the child. Service keeps the child
 * running while a reader thread splits its standard error into lines in a Shared block. A
 * shared_ptr holds that block so the thread and the Service can both reach it; its mutex guards
 * lines, partial and eof, and its condition variable wakes WaitForRecord. The other queries read
 * the child's /proc entries.
 */
#include "tests/support/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"

namespace tolvane::testing {

namespace fs = std::filesystem;

// Binding port 0 lets the kernel pick an unused port. The socket is closed before returning, so
// the service can bind that number itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

ExitStatus DecodeExitStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
  }
  return s;
}

std::vector<char*> ExecStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

namespace {

std::vector<std::string> buildEnv(std::map<std::string, std::string> env) {
  // Only fills gaps: values the caller set, PATH and TZ included, are kept.
  if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
  if (!env.count("TZ")) env["TZ"] = "UTC";
  // Sanitizer settings of the test run reach the child as well.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(name); v && !env.count(name)) env[name] = v;
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}


// Spawns the executable with the given argv and environment; the child's
// stdout and stderr go to the returned pipe ends. The child inherits no
// other descriptor than standard input.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int* outFd, int* errFd,
            std::optional<std::pair<unsigned long, unsigned long>> nofile = std::nullopt,
            const char* program = TOLVANE_BINARY) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends from surviving execve. The dup2 copies onto 1 and 2 below lack
  // that flag, so only those copies reach the program.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
  auto av = ExecStrings(argv);
  auto ev = ExecStrings(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Closes every descriptor from 3 up, the original pipe ends included, so only standard input,
    // output and error reach the program.
    close_range(3, ~0U, 0);
    if (nofile) {
      rlimit limit{static_cast<rlim_t>(nofile->first), static_cast<rlim_t>(nofile->second)};
      // The child exits with 126 when the limit cannot be set and with 127 when execve fails; the
      // caller sees these as ExitStatus codes.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // Signals blocked or ignored by the test runner must not leak into the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(program, av.data(), ev.data());
    _exit(127);
  }
  // The parent closes its write ends; otherwise its reads would never see end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}


// Waits for pid with a deadline; kills it when the deadline passes.
ExitStatus waitWithDeadline(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // WNOHANG with a 5 ms sleep lets the loop check the deadline between polls.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return DecodeExitStatus(st);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      ExitStatus s = DecodeExitStatus(st);
      s.timedOut = true;
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

RunResult RunTolvane(std::vector<std::string> argv, std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout) {
  return RunProgram(TOLVANE_BINARY, std::move(argv), std::move(env), timeout);
}

RunResult RunProgram(const std::string& program, std::vector<std::string> argv,
                     std::map<std::string, std::string> env, std::chrono::milliseconds timeout) {
  RunResult r;
  int outFd = -1, errFd = -1;
  pid_t pid = spawn(std::move(argv), buildEnv(std::move(env)), &outFd, &errFd, std::nullopt, program.c_str());
  if (pid < 0) return r;
  // Drain both pipes until the child closes them.
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int openFds = 2;
  while (openFds > 0 && std::chrono::steady_clock::now() < deadline) {
    // A 50 ms poll lets the loop recheck the deadline even while the child writes nothing.
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 or an error means that pipe is done. Its fd is set to -1, which makes poll
      // skip it.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openFds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, n);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // The child gets whatever time remains to be reaped, but at least 100 ms, so a child that closed
  // its pipes right at the deadline is still reaped normally.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  r.status = waitWithDeadline(pid, std::max(left, std::chrono::milliseconds(100)));
  return r;
}

// Outlives whichever of the Service and the reader thread ends first. partial holds the bytes
// after the last line feed and lines holds the finished lines. eof is set once the pipe ends or is
// closed.
struct Service::Shared {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string partial;
  std::vector<std::string> lines;
  bool eof = false;
  int errFd = -1;
  std::thread reader;
};

std::unique_ptr<Service> Service::Start(Options options) {
  std::unique_ptr<Service> s(new Service());
  s->shared = std::make_shared<Shared>();
  auto env = options.env;
  if (!env.count("TOLVANE_ADDR")) {
    s->port_ = FreePort();
    env["TOLVANE_ADDR"] = "127.0.0.1:" + std::to_string(s->port_);
  } else {
    auto& addr = env["TOLVANE_ADDR"];
    auto colon = addr.rfind(':');
    if (colon != std::string::npos) s->port_ = std::atoi(addr.c_str() + colon + 1);
  }
  if (!env.count("TOLVANE_DIR")) {
    // The Service holds the TempDir, so the directory is kept as long as the Service is.
    s->temp = std::make_unique<TempDir>();
    env["TOLVANE_DIR"] = s->temp->path();
  }
  s->dataDir = env["TOLVANE_DIR"];
  std::vector<std::string> argv{TOLVANE_BINARY};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  int outFd = -1, errFd = -1;
  s->pid_ = spawn(argv, buildEnv(env), &outFd, &errFd, options.nofile);
  close(outFd);
  if (s->pid_ < 0) {
    ADD_FAILURE() << "could not start " << TOLVANE_BINARY;
    return nullptr;
  }
  if (options.closeStderr) {
    close(errFd);
    // eof is set at once, so WaitForRecord knows no lines will come and returns without waiting.
    s->shared->eof = true;
    errFd = -1;
  }
  s->shared->errFd = errFd;
  auto shared = s->shared;
  if (errFd >= 0) shared->reader = std::thread([shared] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(shared->errFd, buf, sizeof buf);
      // The lock is taken after read, so a wait on the pipe never blocks the log readers.
      std::lock_guard<std::mutex> lock(shared->mu);
      if (n <= 0) {
        // A last line without a line feed is still kept.
        if (!shared->partial.empty()) shared->lines.push_back(shared->partial);
        shared->eof = true;
        shared->cv.notify_all();
        return;
      }
      shared->partial.append(buf, n);
      size_t pos;
      // With partial "a\nb", "a" becomes a line and "b" waits for the rest of its line.
      while ((pos = shared->partial.find('\n')) != std::string::npos) {
        shared->lines.push_back(shared->partial.substr(0, pos));
        shared->partial.erase(0, pos + 1);
      }
      shared->cv.notify_all();
    }
  });
  if (options.waitReady) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The start-up record comes after every long-lived thread but the
    // server's is started, and the listener is the server thread's first
    // descriptor: with both seen, the service is at rest.
    if (s->WaitForMsg("tolvane listening", std::chrono::seconds(20))) {
      // Polls every 2 ms until a socket appears, up to the same 20 s deadline.
      while (s->OpenSockets() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // The idle counts are taken here, before the connect loop below opens any connection.
      s->idle = {s->OpenDescriptors(), s->Threads()};
    }
    for (;;) {
      // The Conn is destroyed on each pass, so the probe connection is closed before the next try
      // or the return.
      Conn c(s->port_);
      if (c.connected()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "service did not accept connections; stderr:\n";
        for (auto& l : s->LogLines()) ADD_FAILURE() << l;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return s;
}

Service::~Service() {
  // Wait sets reaped. Without it the child is killed and reaped here, so it cannot outlive the
  // test.
  if (pid_ > 0 && !reaped) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  // Joined before the LogLines call below, so the scan sees every line the reader collected.
  if (shared && shared->reader.joinable()) shared->reader.join();
  if (shared && shared->errFd >= 0) close(shared->errFd);
  if (!shared) return;
  // A sanitizer in the child reports on its standard error; the child may
  // have gone on (or been killed) without anyone reading it.
  static const char* const reports[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                         "ERROR: LeakSanitizer:", "runtime error:"};
  std::vector<std::string> lines = LogLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const char* report : reports) {
      if (lines[i].find(report) == std::string::npos) continue;
      std::string text;
      // Up to 80 lines from the first match go into the failure. Only the first report found is
      // shown.
      for (size_t j = i; j < lines.size() && j < i + 80; ++j) text += lines[j] + "\n";
      ADD_FAILURE() << "the service's standard error holds a sanitizer report:\n" << text;
      return;
    }
  }
}

std::vector<std::string> Service::LogLines() const {
  std::lock_guard<std::mutex> lock(shared->mu);
  return shared->lines;
}

std::vector<nlohmann::json> Service::LogRecords() const { return RecordsSince(0); }

std::vector<nlohmann::json> Service::RecordsSince(size_t from) const {
  std::vector<nlohmann::json> out;
  auto lines = LogLines();
  for (size_t i = from; i < lines.size(); ++i) {
    try {
      out.push_back(nlohmann::json::parse(lines[i]));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "log line is not JSON: " << lines[i];
    }
  }
  return out;
}

std::optional<nlohmann::json> Service::WaitForRecord(std::function<bool(const nlohmann::json&)> pred,
                                                     std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = 0;
  std::unique_lock<std::mutex> lock(shared->mu);
  for (;;) {
    for (; seen < shared->lines.size(); ++seen) {
      // The non-throwing parse marks a bad line as discarded, so it is skipped here instead of
      // failing the test.
      auto j = nlohmann::json::parse(shared->lines[seen], nullptr, false);
      if (!j.is_discarded() && pred(j)) return j;
    }
    // After eof no line can arrive, so a miss is final.
    if (shared->eof) return std::nullopt;
    // seen carries across wake-ups, so each line is checked once. On time-out, lines that arrived
    // during the wait are still checked before giving up.
    if (shared->cv.wait_until(lock, deadline) == std::cv_status::timeout && seen == shared->lines.size()) {
      return std::nullopt;
    }
  }
}

std::optional<nlohmann::json> Service::WaitForMsg(const std::string& msg, std::chrono::milliseconds timeout) const {
  return WaitForRecord([&](const nlohmann::json& j) { return j.value("msg", "") == msg; }, timeout);
}

void Service::Signal(int sig) const { kill(pid_, sig); }

ExitStatus Service::Wait(std::chrono::milliseconds timeout) {
  if (!reaped) {
    // The child is reaped at most once; later calls return the stored status.
    status = waitWithDeadline(pid_, timeout);
    reaped = true;
  }
  // The reader is joined so that the log lines are complete once Wait returns.
  if (shared->reader.joinable()) shared->reader.join();
  return status;
}

namespace {
long statusField(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind at 0 is a prefix test. atol skips the spaces after the colon, so a line "VmRSS:   1234
    // kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}
}  // namespace

long Service::RssKiB() const { return statusField(pid_, "VmRSS"); }
long Service::PeakRssKiB() const { return statusField(pid_, "VmHWM"); }

namespace {
int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  // Counts /proc entries. An error, as when the process is gone, gives -1.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return ec ? -1 : n;
}
}  // namespace

int Service::OpenDescriptors() const { return countEntries("/proc/" + std::to_string(pid_) + "/fd"); }

int Service::OpenSockets() const {
  std::error_code ec;
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkEc;
    if (fs::read_symlink(it->path(), linkEc).string().rfind("socket:", 0) == 0) ++n;
  }
  return ec ? -1 : n;
}

int Service::Threads() const { return countEntries("/proc/" + std::to_string(pid_) + "/task"); }

long Service::OpenFilesLimit() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    // atol skips the spaces before the first number after the label, which is the soft limit.
    // "unlimited" gives 0.
    if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + std::strlen("Max open files"));
  }
  return -1;
}

bool Service::WaitForIdleCounts(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fds = OpenDescriptors(), tasks = Threads();
    // A count at or below the idle value passes. A -1 from a process that is gone does not pass.
    if (fds >= 0 && tasks >= 0 && fds <= idle.descriptors && tasks <= idle.threads) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "not back at rest: " << fds << " descriptors (idle " << idle.descriptors << "), " << tasks
                    << " threads (idle " << idle.threads << ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Service::CatchUpLog() const {
  // The static counter gives each call its own marker id, so a record from an earlier call cannot
  // match.
  static std::atomic<int> marker{0};
  const std::string id = "log-marker-" + std::to_string(++marker);
  // 404, or a refusal when access control is on: either way one record.
  Response r = Roundtrip(port_, MakeRequest("GET", "/artifact?id=" + id));
  // Status 0 means no response was read, so there is no record to wait for.
  if (r.status == 0) return false;
  return WaitForRecord([&](const nlohmann::json& j) { return j.value("id", "") == id; }, std::chrono::seconds(60))
      .has_value();
}

}  // namespace tolvane::testing
