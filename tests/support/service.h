// Runs the built executable as a child process for integration tests:
// a fresh data directory, a free loopback port, and its standard error
// collected line by line.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tolvane::testing {

// A loopback TCP port that nothing listens on right now.
int FreePort();

struct ExitStatus {
  bool exited = false;   // ended by exit(); code is valid
  int code = -1;
  bool signaled = false; // ended by a signal; signal is valid
  int signal = 0;
  bool timedOut = false;
};

// What waitpid's status says of how a child ended.
ExitStatus DecodeExitStatus(int waitStatus);

// argv/envp for execve: pointers into v, ending in nullptr; v must outlive them.
std::vector<char*> ExecStrings(std::vector<std::string>& v);

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the executable with argv (argv[0] included: it is passed as typed),
// with exactly the environment env (PATH and TZ are added when absent), and
// waits up to timeout.
RunResult RunTolvane(std::vector<std::string> argv, std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The same for another program, at its absolute path (a wrapper that sets
// the stage and then runs the executable).
RunResult RunProgram(const std::string& program, std::vector<std::string> argv,
                     std::map<std::string, std::string> env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

class Service {
 public:
  struct Options {
    std::vector<std::string> args{"serve"};
    // Added to the environment; TOLVANE_ADDR and TOLVANE_DIR default to
    // 127.0.0.1:<free port> and a fresh temporary directory.
    std::map<std::string, std::string> env;
    // Wait for the port to accept connections before returning.
    bool waitReady = true;
    // Close the reading end of standard error at once, so that every record
    // the service writes meets a pipe without a reader. No log is collected.
    bool closeStderr = false;
    // The child's RLIMIT_NOFILE as {soft, hard}, set before it starts.
    std::optional<std::pair<unsigned long, unsigned long>> nofile = std::nullopt;
  };

  // Starts the service; fails the current test (and returns null) when it
  // does not come up.
  static std::unique_ptr<Service> Start(Options options);
  static std::unique_ptr<Service> Start() { return Start(Options{}); }
  // Kills the process if still running, and fails the test when its
  // standard error holds a sanitizer report.
  ~Service();

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& DataDir() const { return dataDir; }
  std::string ContentDir() const { return dataDir + "/content"; }

  // Lines written to standard error so far (without their line feed).
  std::vector<std::string> LogLines() const;
  // Log lines parsed as JSON; a line that does not parse fails the test.
  std::vector<nlohmann::json> LogRecords() const;
  // Waits until a record satisfies pred; returns it, or nullopt on time-out.
  std::optional<nlohmann::json> WaitForRecord(std::function<bool(const nlohmann::json&)> pred,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until a record with this "msg" appears.
  std::optional<nlohmann::json> WaitForMsg(const std::string& msg,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Records written since index `from` (an earlier LogRecords().size()).
  std::vector<nlohmann::json> RecordsSince(size_t from) const;

  void Signal(int sig) const;
  // Waits for the process to end.
  ExitStatus Wait(std::chrono::milliseconds timeout = std::chrono::seconds(40));
  // Resident memory now and at its peak, from /proc, in KiB.
  long RssKiB() const;
  long PeakRssKiB() const;
  // Descriptors the process has open and threads it runs, from /proc; -1
  // once the process is gone.
  int OpenDescriptors() const;
  int Threads() const;
  // Of the open descriptors, the sockets: the listener and one per
  // connection the service holds.
  int OpenSockets() const;
  // The process's soft limit on open files, from /proc; -1 when unknown.
  long OpenFilesLimit() const;

  struct Counts {
    int descriptors = -1;
    int threads = -1;
  };
  // Taken by Start (with waitReady) once the listener was open and before
  // any connection was made: a service at rest.
  Counts IdleCounts() const { return idle; }
  // Polls until the descriptor and thread counts are back at their idle
  // values (or below); false on time-out, with the counts in the failure.
  bool WaitForIdleCounts(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until every record written so far has been read: sends a
  // download of an unknown id and waits for its record, which comes after
  // them. False when that record does not come.
  bool CatchUpLog() const;

 private:
  Service() = default;
  void readStderr();
  struct Shared;
  std::shared_ptr<Shared> shared;
  int pid_ = -1;  // named apart from its accessor pid()
  int port_ = 0;  // named apart from its accessor port()
  std::string dataDir;
  std::unique_ptr<TempDir> temp;
  bool reaped = false;
  ExitStatus status;
  Counts idle;
};

}  // namespace tolvane::testing
