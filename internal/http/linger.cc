// LingerWatch: the bounds of a lingering close.
#include "internal/http/linger.h"

#include <algorithm>

namespace tolvane::http {

LingerWatch::LingerWatch(Clock::time_point now, int64_t unsent, Clock::time_point until)
    : lastProgress(now), lastUnsent(unsent), until(until) {}

bool LingerWatch::KeepOpen(Clock::time_point now, size_t discarded, int64_t unsent) {
  // Everything the peer was sent has reached it: a reset can no longer
  // destroy any of it, whatever input is still unread.
  if (unsent <= 0) return false;
  if (discarded > 0 || unsent != lastUnsent) lastProgress = now;
  lastUnsent = unsent;
  return now < until && now - lastProgress < LingerQuiet;
}

void LingerWatch::Bound(Clock::time_point deadline) { until = std::min(until, deadline); }

LingerWatch::Clock::time_point LingerWatch::NextLook(Clock::time_point now) const {
  return std::min({now + LingerLook, lastProgress + LingerQuiet, until});
}

}  // namespace tolvane::http
