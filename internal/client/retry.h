// Which failed attempts are worth another, what a final failure exits
// with, and how long to wait in between: full jitter (a pause drawn
// evenly between 0 and a ceiling that starts at 1 s and doubles up to
// 30 s), or what the server's Retry-After asks for. Pure, except that a
// Backoff draws from its own generator; one per command.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "internal/client/exit_code.h"
#include "internal/client/exchange.h"

namespace tolvane::client {

struct Verdict {
  bool retry = false;
  ExitCode code = ExitCode::Ok;
  std::string cause;  // "500 Internal Server Error: failed to store artifact", "connection refused", ...
};

// What an attempt that did not succeed means. A 2xx answer whose transfer
// was cut is a network failure like any other cut.
Verdict Judge(const Outcome& outcome);

// The status codes that are retried: 408, 429, 500, 502, 503, 504.
bool RetriedStatus(long status);
// The exit status of an answer that ends the command.
ExitCode ExitCodeForStatus(long status);

class Backoff {
 public:
  explicit Backoff(uint64_t seed) : rng(seed) {}
  // The ceiling of the pause before retry n (1 for the first): 1 s
  // doubling, at most 30 s.
  static double Ceiling(int n);
  // A pause before retry n: drawn from [0, Ceiling(n)].
  double Pause(int n);

 private:
  std::mt19937_64 rng;
};

}  // namespace tolvane::client
