// When a connection that has answered and closes may stop discarding its
// input. Closing with unread input resets the connection, and a reset
// throws away whatever of the answer the peer has not acknowledged yet; so
// the connection reads on until the peer closes (the caller sees that), or
// until nothing of the answer is left unacknowledged, or until it has made
// no progress either way for LingerQuiet, and never past a shutdown's
// deadline. External synchronisation required.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvane::http {

// How long a lingering connection may go without reading a byte from the
// peer or seeing one more of its own bytes acknowledged.
inline constexpr std::chrono::seconds LingerQuiet{5};

// How often the acknowledgements of a lingering connection are looked at:
// they wake no poll for input.
inline constexpr std::chrono::milliseconds LingerLook{10};

class LingerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // unsent: the connection's bytes not yet acknowledged when it began to
  // linger; until: the latest moment it may linger (a shutdown's deadline).
  LingerWatch(Clock::time_point now, int64_t unsent, Clock::time_point until);

  // Notes what happened since the last look: discarded bytes read from the
  // peer, and the bytes still unacknowledged now. False once the connection
  // should close.
  bool KeepOpen(Clock::time_point now, size_t discarded, int64_t unsent);

  // A shutdown began: the linger ends by its deadline at the latest.
  void Bound(Clock::time_point until);

  // When to look again if no input comes: the next sample of the send
  // queue, or the bound, whichever is first.
  Clock::time_point NextLook(Clock::time_point now) const;

 private:
  Clock::time_point lastProgress;
  int64_t lastUnsent;
  Clock::time_point until;
};

}  // namespace tolvane::http
