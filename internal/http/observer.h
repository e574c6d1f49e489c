// What a server reports about its connections and answered requests, for
// counting them. Called on the connections' threads, any number at once:
// implementations are safe for concurrent use and take no shared lock.
#pragma once

#include <chrono>

#include "internal/http/request.h"

namespace tolvane::http {

class Observer {
 public:
  virtual ~Observer() = default;
  // A connection was accepted, and later closed.
  virtual void ConnOpened() noexcept = 0;
  virtual void ConnClosed() noexcept = 0;
  // A handler's answer went out whole (or its sending failed): status is
  // what it sent, elapsed the time from the request head's end to the
  // answer's last byte. Requests the server refuses itself (a malformed
  // head) and handlers that throw are not reported.
  virtual void RequestDone(const Request& r, int status, std::chrono::nanoseconds elapsed) noexcept = 0;
};

}  // namespace tolvane::http
