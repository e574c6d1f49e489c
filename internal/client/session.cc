#include "internal/client/session.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <thread>

#include "internal/client/interrupt.h"

namespace tolvane::client {
namespace {

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

std::string attemptsText(int n) { return std::to_string(n) + (n == 1 ? " attempt" : " attempts"); }

std::string hint(ExitCode code, const Options& o) {
  switch (code) {
    case ExitCode::NotFound: return "never uploaded, or expired 15 minutes after its last upload";
    case ExitCode::TooLarge: return "the artifact is larger than the service accepts";
    case ExitCode::StoreFull: return "the service's store is full; room comes back as other artifacts expire (15 minutes at most)";
    case ExitCode::Network: return "is the service running and reachable at " + o.url + "?";
    case ExitCode::Integrity: return "the bytes are not those the artifact was stored with; nothing was kept";
    default: return "";
  }
}

uint64_t seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(getpid());
}

}  // namespace

bool Pause(double s) {
  using clock = std::chrono::steady_clock;
  const clock::time_point until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
  while (clock::now() < until) {
    if (Interrupted() != 0) return false;
    clock::duration left = until - clock::now();
    std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return Interrupted() == 0;
}

Session::Session(const Options& options, const CurlApi& curl, Transport transport, Progress& progress)
    : options(options),
      curl(curl),
      transport(std::move(transport)),
      progress(progress),
      artifactURL(options.url + "/artifact?id=" + options.id),
      backoff(seed()),
      start(std::chrono::steady_clock::now()) {}

void Session::Warn(const std::string& text) {
  if (!options.quiet) progress.Warning(options.id + ": " + text);
}

bool Session::Retry(const Verdict& v, const Outcome& o, int n, std::string& why) {
  if (!v.retry) return false;
  if (n > options.retries) {
    why = options.retries == 0 ? "no retries (--retries 0)" : "retries spent (--retries " + std::to_string(options.retries) + ")";
    return false;
  }
  const bool asked = o.retryAfter >= 0;
  const double pause = asked ? o.retryAfter : backoff.Pause(n);
  const double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (used + pause > options.retryMaxTime) {
    why = "the next retry, " + std::string(asked ? "asked for in " : "in ") + seconds(pause) +
          ", would start after --retry-max-time " + seconds(options.retryMaxTime);
    return false;
  }
  Warn("attempt " + std::to_string(n) + " of " + std::to_string(options.retries + 1) + " failed: " + v.cause +
       "; retrying in " + seconds(pause) + (asked ? " (Retry-After)" : ""));
  progress.Retried(std::chrono::steady_clock::now());
  return Pause(pause);
}

int Session::Fail(ExitCode code, const std::string& cause, int attempts, const std::string& why) {
  std::string line = options.id + ": " + cause;
  if (attempts > 0) line += " (" + attemptsText(attempts) + (why.empty() ? "" : "; " + why) + ")";
  if (std::string h = hint(code, options); !h.empty()) line += "; hint: " + h;
  progress.Error(line);
  return static_cast<int>(code);
}

int Session::Interrupt() {
  const int signo = Interrupted();
  progress.Error(options.id + ": interrupted by " + std::string(signo == SIGTERM ? "SIGTERM" : "SIGINT"));
  return 128 + signo;
}

}  // namespace tolvane::client
