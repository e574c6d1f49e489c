#include "tests/support/client_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include <cstring>

namespace tolvane::testing {

std::unique_ptr<ClientProcess> ClientProcess::Start(Options options) {
  std::unique_ptr<ClientProcess> c(new ClientProcess());
  auto env = options.env;
  if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
  if (!env.count("TZ")) env["TZ"] = "UTC";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(name); v && !env.count(name)) env[name] = v;
  }
  std::vector<std::string> envText;
  for (auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<std::string> argv{TOLVANE_BINARY};
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  // Standard input from a file that is already unlinked.
  char inName[] = "/tmp/tolvane-client-input-XXXXXX";
  int in = mkostemp(inName, O_CLOEXEC);
  if (in < 0) {
    ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
    return nullptr;
  }
  unlink(inName);
  for (size_t off = 0; off < options.input.size();) {
    ssize_t n = write(in, options.input.data() + off, options.input.size() - off);
    if (n <= 0) {
      ADD_FAILURE() << "writing standard input failed";
      close(in);
      return nullptr;
    }
    off += static_cast<size_t>(n);
  }
  lseek(in, 0, SEEK_SET);

  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(in);
    ADD_FAILURE() << "pipe2 failed";
    return nullptr;
  }
  int errRead = -1, errWrite = -1;
  if (options.terminal) {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 24;
    if (openpty(&errRead, &errWrite, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return nullptr;
    }
    fcntl(errRead, F_SETFD, FD_CLOEXEC);
    fcntl(errWrite, F_SETFD, FD_CLOEXEC);
  } else {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return nullptr;
    }
    errRead = errPipe[0];
    errWrite = errPipe[1];
  }
  auto av = ExecStrings(argv);
  auto ev = ExecStrings(envText);
  pid_t pid = fork();
  if (pid == 0) {
    if (options.terminal) setsid();
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(errWrite, 2);
    close_range(3, ~0U, 0);
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    execve(TOLVANE_BINARY, av.data(), ev.data());
    _exit(127);
  }
  close(in);
  close(outPipe[1]);
  close(errWrite);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(outPipe[0]);
    close(errRead);
    return nullptr;
  }
  c->pid_ = pid;
  ClientProcess* self = c.get();
  int outRead = outPipe[0];
  c->readers.emplace_back([self, outRead] { self->drain(outRead, &self->out); });
  c->readers.emplace_back([self, errRead] { self->drain(errRead, &self->err); });
  return c;
}

void ClientProcess::drain(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A pseudo-terminal reports EIO once its last writer is gone.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu);
    into->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

void ClientProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

std::string ClientProcess::ErrSoFar() const {
  std::lock_guard<std::mutex> lock(mu);
  return err;
}

RunResult ClientProcess::Wait(std::chrono::milliseconds timeout) {
  if (!reaped) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        result.status = DecodeExitStatus(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        result.status = DecodeExitStatus(st);
        result.status.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped = true;
    for (auto& t : readers) t.join();
    readers.clear();
    std::lock_guard<std::mutex> lock(mu);
    result.out = out;
    result.err = err;
  }
  return result;
}

ClientProcess::~ClientProcess() {
  if (!reaped && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

RunResult RunClient(std::vector<std::string> args, std::map<std::string, std::string> env, std::string input,
                    bool terminal, std::string dir) {
  ClientProcess::Options o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.input = std::move(input);
  o.terminal = terminal;
  o.dir = std::move(dir);
  auto c = ClientProcess::Start(std::move(o));
  if (!c) return {};
  return c->Wait();
}

}  // namespace tolvane::testing
