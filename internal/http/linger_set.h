// Connections that have answered and linger before they close (see
// Socket::Linger), waited on together by one thread, so that a slow reader
// holds no thread of its own while the end of its answer drains. Add,
// Bound and Stop are safe for concurrent use; Run runs on one thread.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "internal/http/socket.h"
#include "internal/sync/mutex.h"

namespace tolvane::http {

class LingerSet {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on Run's thread for each connection whose linger is over; the
  // owner then closes it. The set no longer touches it.
  using Over = std::function<void(void* key)>;

  explicit LingerSet(Over over);

  // Lingers socket, whose sending side is already shut, until over(key);
  // fd is the descriptor to wait on for its input.
  void Add(Socket& socket, int fd, void* key);
  // Every linger, those under way and those to come, ends by deadline.
  void Bound(Clock::time_point deadline);
  // Waits on the connections until Stop. Connections still lingering then
  // are left to their owner.
  void Run();
  void Stop();

 private:
  struct pending {
    Socket* socket;
    int fd;
    void* key;
  };
  const Over over;
  sync::Mutex mu;
  sync::CondVar added;
  std::vector<pending> fresh GUARDED_BY(mu);
  Clock::time_point until GUARDED_BY(mu) = Clock::time_point::max();
  bool stopped GUARDED_BY(mu) = false;
};

}  // namespace tolvane::http
