// Server: the accept loop, one thread per connection, and graceful
// shutdown. The connection table is guarded by serverState::mu; connection
// threads share serverState, so it outlives a Server that is gone.
#include "internal/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <system_error>
#include <thread>

#include "internal/http/conn.h"
#include "internal/http/listener.h"
#include "internal/io/file.h"
#include "internal/log/logger.h"
#include "internal/sync/mutex.h"

namespace tolvane::http {

const Error ErrServerClosed = NewError("http: Server closed");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace {

using std::chrono::milliseconds;

constexpr milliseconds firstRetryDelay{5};
constexpr milliseconds maxRetryDelay{1000};

// Failures of accept that pass: the system runs short of something, or a
// network error of one pending connection (accept(2) reports those too).
bool retryable(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ECONNRESET:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string durationText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Keep-alive and the bound on unacknowledged data, so that a connection
// whose peer vanished ends with an error instead of waiting for ever.
// Failures are ignored: the connection is served either way.
void probePeer(int fd, const PeerProbe& p) {
  const int on = 1;
  const int idle = static_cast<int>(p.idle.count());
  const int interval = static_cast<int>(p.interval.count());
  const auto userTimeout = static_cast<unsigned>(p.userTimeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &p.count, sizeof p.count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

enum class connState { Idle, Active, Closing };

struct trackedConn {
  int fd;
  connState state = connState::Idle;
};

struct serverState {
  serverState(std::string a, Handler h, Observer* o, PeerProbe p)
      : addr(std::move(a)), handler(std::move(h)), observer(o), probe(p) {}

  const std::string addr;
  const Handler handler;
  Observer* const observer;  // null: nothing reported
  const PeerProbe probe;

  sync::Mutex mu;
  sync::CondVar changed;  // a connection ended, or shutdown began
  std::atomic<bool> shuttingDown{false};  // written under mu
  int listenFd GUARDED_BY(mu) = -1;      // closed by the accept loop
  // Each one's state is guarded by mu too, which an annotation in trackedConn
  // cannot name.
  std::list<trackedConn> conns GUARDED_BY(mu);

  // Wakes what waits on the sockets of this server: the accept loop and
  // connections waiting for a request (all of them when force is set).
  // shutdown(2) never blocks, so it is called under mu, which keeps each
  // descriptor open until the call is done.
  void wakeLocked(bool force) REQUIRES(mu) {
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    for (trackedConn& c : conns) {
      if (c.state == connState::Idle || (force && c.state == connState::Active)) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
};

class trackingHooks : public ConnHooks {
 public:
  trackingHooks(serverState& s, std::list<trackedConn>::iterator it) : s(s), it(it) {}
  bool Idle() override { return set(connState::Idle); }
  bool Active() override { return set(connState::Active); }
  bool ShuttingDown() override { return s.shuttingDown.load(); }
  bool Observed() override { return s.observer != nullptr; }
  void RequestDone(const Request& r, int status, std::chrono::steady_clock::time_point started) override {
    s.observer->RequestDone(r, status, std::chrono::steady_clock::now() - started);
  }

 private:
  bool set(connState state) {
    sync::MutexLock lock(s.mu);
    if (s.shuttingDown) return false;
    it->state = state;
    return true;
  }
  serverState& s;
  std::list<trackedConn>::iterator it;
};

void runConn(std::shared_ptr<serverState> s, std::list<trackedConn>::iterator it, std::string local, std::string remote) {
  if (s->observer) s->observer->ConnOpened();
  {
    Socket socket(it->fd, std::move(local), std::move(remote));
    trackingHooks hooks(*s, it);
    ServeConn(socket, s->handler, hooks);
    // From here on no one else touches the descriptor; the socket closes it.
    sync::MutexLock lock(s->mu);
    it->state = connState::Closing;
  }
  {
    sync::MutexLock lock(s->mu);
    s->conns.erase(it);
  }
  if (s->observer) s->observer->ConnClosed();
  s->changed.NotifyAll();
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<serverState> state;
};

Server::Server(std::string addr, Handler handler, PeerProbe probe)
    : Server(std::move(addr), std::move(handler), nullptr, probe) {}

Server::Server(std::string addr, Handler handler, Observer* observer, PeerProbe probe)
    : impl(std::make_unique<Impl>(
          Impl{std::make_shared<serverState>(std::move(addr), std::move(handler), observer, probe)})) {}

Server::~Server() {
  serverState& s = *impl->state;
  sync::MutexLock lock(s.mu);
  s.shuttingDown = true;
  s.wakeLocked(true);
  s.changed.NotifyAll();
}

namespace {

// Waits before the next accept after a failure, longer after each failure in
// a row; false when shutdown began meanwhile.
bool pauseAccept(serverState& s, milliseconds& delay, const std::string& what) {
  delay = delay.count() == 0 ? firstRetryDelay : std::min(delay * 2, maxRetryDelay);
  log::PlainLog("http: Accept error: " + what + "; retrying in " + durationText(delay) + "\n");
  const auto until = std::chrono::steady_clock::now() + delay;
  sync::MutexLock lock(s.mu);
  while (!s.shuttingDown) {
    if (!s.changed.WaitUntil(s.mu, until)) return !s.shuttingDown;
  }
  return false;
}

// Accepts connections on listener and starts a thread for each until
// shutdown (ErrServerClosed) or a failure that does not pass.
Error acceptLoop(const std::shared_ptr<serverState>& s, int listener) {
  const std::string bound = localAddr(listener);
  milliseconds delay{0};
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    io::File conn(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!conn.valid()) {
      int e = errno;
      if (s->shuttingDown) return ErrServerClosed;
      if (e == EINTR || e == ECONNABORTED) continue;
      std::string what = "accept tcp " + bound + ": accept4: " + ErrnoText(e);
      if (!retryable(e)) return WrapError(what, MakeErrno(e));
      if (!pauseAccept(*s, delay, what)) return ErrServerClosed;
      continue;
    }
    delay = milliseconds{0};
    int one = 1;
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    probePeer(conn.fd(), s->probe);

    std::list<trackedConn>::iterator it;
    {
      sync::MutexLock lock(s->mu);
      if (s->shuttingDown) return ErrServerClosed;
      it = s->conns.insert(s->conns.end(), trackedConn{conn.fd()});
    }
    try {
      std::string local = localAddr(conn.fd());
      std::thread(runConn, s, it, std::move(local), SockaddrText(reinterpret_cast<sockaddr*>(&peer))).detach();
      conn.release();  // the connection's Socket owns it now
    } catch (const std::system_error& e) {
      {
        sync::MutexLock lock(s->mu);
        s->conns.erase(it);
      }
      conn = io::File();
      if (!pauseAccept(*s, delay, "accept tcp " + bound + ": starting a connection thread: " + e.what())) {
        return ErrServerClosed;
      }
    }
  }
}

}  // namespace

Error Server::ListenAndServe() {
  std::shared_ptr<serverState> s = impl->state;
  ListenResult l = Listen(s->addr);
  if (l.err) return l.err;
  {
    sync::MutexLock lock(s->mu);
    if (s->shuttingDown) return ErrServerClosed;
    s->listenFd = l.value.fd();
  }
  Error err = acceptLoop(s, l.value.fd());
  // Out of the table before it closes, so no one shuts a reused descriptor.
  {
    sync::MutexLock lock(s->mu);
    s->listenFd = -1;
  }
  return err;
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  serverState& s = *impl->state;
  sync::MutexLock lock(s.mu);
  s.shuttingDown = true;
  s.wakeLocked(false);
  s.changed.NotifyAll();
  while (!s.conns.empty()) {
    if (!s.changed.WaitUntil(s.mu, deadline)) return s.conns.empty() ? Error() : ErrDeadlineExceeded;
  }
  return Error();
}

bool Server::Accepting() const {
  serverState& s = *impl->state;
  sync::MutexLock lock(s.mu);
  return s.listenFd >= 0 && !s.shuttingDown;
}

}  // namespace tolvane::http
