// Runs the built executable as a client command for integration tests:
// standard input from given bytes, standard error to a pipe or to a
// pseudo-terminal, both outputs collected as they come (so a child that
// writes a lot never blocks), and signals sent while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/service.h"

namespace tolvane::testing {

class ClientProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name: "pull", ...
    // The whole environment (PATH and TZ are added when absent).
    std::map<std::string, std::string> env;
    std::string input;        // standard input's bytes
    bool terminal = false;    // standard error is a pseudo-terminal
    std::string dir;          // working directory; empty keeps the test's
  };

  // Starts the child; fails the current test and returns null when it
  // cannot.
  static std::unique_ptr<ClientProcess> Start(Options options);
  static std::unique_ptr<ClientProcess> Start(std::vector<std::string> args, std::map<std::string, std::string> env) {
    Options o;
    o.args = std::move(args);
    o.env = std::move(env);
    return Start(std::move(o));
  }
  // Kills the child if it still runs.
  ~ClientProcess();

  int pid() const { return pid_; }
  void Signal(int sig) const;
  // Standard error so far.
  std::string ErrSoFar() const;
  // Waits for the end (killing the child at the time-out), then for both
  // outputs to close.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  ClientProcess() = default;
  void drain(int fd, std::string* into);
  int pid_ = -1;  // named apart from its accessor pid()
  bool reaped = false;
  mutable std::mutex mu;
  std::string out, err;
  std::vector<std::thread> readers;
  RunResult result;
};

// Runs a client command to its end (args after the program name, the
// whole environment, standard input's bytes, standard error on a
// pseudo-terminal, the working directory).
RunResult RunClient(std::vector<std::string> args, std::map<std::string, std::string> env, std::string input = "",
                    bool terminal = false, std::string dir = "");

}  // namespace tolvane::testing
