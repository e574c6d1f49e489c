// LingerSet: one poll over every lingering connection, and a look at each
// one's unacknowledged bytes every LingerLook.
#include "internal/http/linger_set.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "internal/http/linger.h"

namespace tolvane::http {

namespace {

struct held {
  Socket* socket;
  int fd;
  void* key;
  LingerWatch watch;
};

}  // namespace

LingerSet::LingerSet(Over over) : over(std::move(over)) {}

void LingerSet::Add(Socket& socket, int fd, void* key) {
  {
    sync::MutexLock lock(mu);
    fresh.push_back({&socket, fd, key});
  }
  added.NotifyOne();
}

void LingerSet::Bound(Clock::time_point deadline) {
  sync::MutexLock lock(mu);
  until = std::min(until, deadline);
}

void LingerSet::Stop() {
  {
    sync::MutexLock lock(mu);
    stopped = true;
  }
  added.NotifyAll();
}

void LingerSet::Run() {
  std::vector<held> conns;
  std::vector<pending> arrived;
  std::vector<pollfd> polled;
  std::vector<char> scratch(64 * 1024);
  sync::MutexLock lock(mu);
  for (;;) {
    while (!stopped && fresh.empty() && conns.empty()) added.Wait(mu);
    if (stopped) return;
    arrived.swap(fresh);
    const Clock::time_point bound = until;
    lock.Unlock();

    Clock::time_point now = Clock::now();
    for (const pending& p : arrived) conns.push_back({p.socket, p.fd, p.key, LingerWatch(now, p.socket->Unsent(), bound)});
    arrived.clear();
    Clock::time_point next = Clock::time_point::max();
    polled.clear();
    for (held& c : conns) {
      c.watch.Bound(bound);
      next = std::min(next, c.watch.NextLook(now));
      polled.push_back({c.fd, POLLIN, 0});
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0))) < 0 &&
        errno != EINTR) {
      // Nothing can be waited on: every linger ends now.
      for (held& c : conns) over(c.key);
      conns.clear();
    }

    now = Clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      held& c = conns[i];
      Socket::Discarded d;
      if (polled[i].revents != 0) d = c.socket->Discard(scratch.data(), scratch.size());
      if (d.over || !c.watch.KeepOpen(now, d.bytes, c.socket->Unsent())) {
        over(c.key);
        continue;
      }
      if (kept != i) conns[kept] = std::move(c);
      ++kept;
    }
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(kept), conns.end());
    lock.Lock();
  }
}

}  // namespace tolvane::http
