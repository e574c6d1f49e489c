// What push and pull share while they run: the options, libcurl, the
// transport settings, the console, the retry budget and the final error
// line. One per command, on the main thread.
#pragma once

#include <chrono>
#include <string>

#include "internal/curl/library.h"
#include "internal/client/exchange.h"
#include "internal/client/exit_code.h"
#include "internal/client/options.h"
#include "internal/client/progress.h"
#include "internal/client/retry.h"

namespace tolvane::client {

using curl::CurlApi;

class Session {
 public:
  Session(const Options& options, const CurlApi& curl, Transport transport, Progress& progress);

  const Options& options;
  const CurlApi& curl;
  const Transport transport;
  Progress& progress;
  const std::string artifactURL;  // base + "/artifact?id=" + id

  // After attempt n (1 for the first) failed as v: warns, waits out the
  // pause and returns true when attempt n + 1 should start; false when
  // the failure is final or the retries or --retry-max-time are spent
  // (why then holds the reason), or when an interrupt came during the
  // pause.
  bool Retry(const Verdict& v, const Outcome& o, int n, std::string& why);

  // Writes the final error line (the id, the cause, the attempts and a
  // hint for the code) and returns the exit status.
  int Fail(ExitCode code, const std::string& cause, int attempts, const std::string& why = "");
  // 128 + the signal, after the line saying so.
  int Interrupt();

  void Warn(const std::string& text);

 private:
  Backoff backoff;
  const std::chrono::steady_clock::time_point start;
};

// Waits up to seconds, in short steps so an interrupt ends it at once;
// false when one did.
bool Pause(double seconds);

}  // namespace tolvane::client
