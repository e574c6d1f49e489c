// Server: the accept loop, the workers that serve connections, and graceful
// shutdown. A connection waiting for its next request waits in one epoll
// set; a worker takes it when bytes arrive and serves it while requests
// keep coming, then takes the next ready one without sleeping if there is
// one. A request runs on a fiber (a stack of its own): when its socket
// would block (a slow client's upload or download), the fiber parks, the
// connection waits in the set for the socket to be ready, and the worker
// goes on with other connections; whichever worker takes the connection
// next resumes the fiber. There are four workers at first; when none is
// waiting and none has finished anything for a millisecond (each is held by
// a request that blocks on something else than its socket, or by a transport
// of its own, which blocks), a watchdog starts another, so a slow request
// never holds up another for long. A connection that closes after its answer, with some
// of it not yet acknowledged, goes to one lingering thread for all of them
// (linger_set.h) and counts as active until that thread closes it. The
// connection table is guarded by serverState::mu; workers share
// serverState, so it outlives a Server that is gone.
#include "internal/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/fiber/fiber.h"
#include "internal/http/conn.h"
#include "internal/http/linger_set.h"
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
// How long, after shutdown begins, a connection from a shared listener
// that has sent no request yet may still send its first (see
// serverState::freshGraceOver). A client sends its request as it connects.
constexpr milliseconds freshGrace{2000};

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

// A worker that has waited this long for a connection to become ready ends,
// unless it is the last one waiting.
constexpr int workerIdleMs = 10000;
// How long every worker may be busy without finishing anything before the
// watchdog starts one more.
constexpr std::chrono::microseconds stuckAfter{1000};

// Workers started without asking the watchdog. Every worker waits in the
// one epoll set, whose lock the kernel takes for each wait and each re-arm,
// so more workers than this contend there more than they serve: 1 KiB
// downloads, wrk -t2 -c32, were fastest and cheapest with four both on 2
// cores (against two) and on 8 (against five, six, eight and sixteen:
// 113k req/s and 35 us of processor time a request, against 80-95k and
// 42-58 us). More start on demand.
constexpr int eagerWorkers() { return 4; }

// A request's fiber reserves this much stack; only the pages it reaches
// take memory (a few, for the requests of this server), and those below
// the frame that parks are handed back while it waits. Far more than any
// handler here needs, so that a deep one (a library's) never meets the
// guard page.
constexpr size_t fiberStackBytes = 1024 * 1024;
// Fibers a worker keeps for its next requests, and the process beside
// them for any worker: more would only keep their stacks' pages.
constexpr size_t keptFibers = 8;
constexpr size_t pooledFibers = 64;

enum class connState { Idle, Active, Closing };

struct connFiber;

struct trackedConn {
  trackedConn(int fd, std::string local, std::string remote) : fd(fd) {
    socket.emplace(fd, std::move(local), std::move(remote));
  }
  // Over a transport of its own, which has to begin by startBy.
  trackedConn(int fd, std::unique_ptr<Transport> transport, std::string local, std::string remote,
              std::chrono::steady_clock::time_point startBy)
      : fd(fd), startBy(startBy), starting(true), begun(false) {
    socket.emplace(std::move(transport), std::move(local), std::move(remote));
  }
  const int fd;
  const std::chrono::steady_clock::time_point startBy{};
  // Guarded by serverState::mu, which an annotation here cannot name.
  connState state = connState::Idle;
  bool starting = false;  // the transport has not begun yet; guarded like state
  bool begun = true;      // used by the worker serving it only
  // No request begun yet. Guarded by serverState::mu as state is.
  bool fresh = true;
  // Closed outside the lock before the entry goes, once state is Closing.
  std::optional<Socket> socket;
  bool answered = false;  // used by the worker serving it only
  std::list<trackedConn>::iterator self;
  // The fiber of the request that waits in the set for this socket; set
  // and taken by the worker holding the connection only.
  std::unique_ptr<connFiber> parked;
  // Bumped before the connection goes into the epoll set and read by the
  // worker that takes it out: the kernel orders the two, but a race
  // detector cannot see that, so the hand-over says so in memory too.
  std::atomic<uint32_t> handovers{0};
};

struct serverState;
void closeConn(serverState& s, trackedConn& c);
void serve(serverState& s, trackedConn& c, ConnScratch& scratch, Socket::Buffer& buffer);

// A fiber and what serving a request on it needs, kept from one request
// to the next by a worker, or by a connection while its request waits.
struct connFiber {
  std::unique_ptr<fiber::Fiber> fiber;
  ConnScratch scratch;
  Socket::Buffer buffer;
  serverState* s = nullptr;  // what the fiber serves now
  trackedConn* c = nullptr;

  static void Run(void* self) {
    auto* f = static_cast<connFiber*>(self);
    serve(*f->s, *f->c, f->scratch, f->buffer);
  }
};

struct serverState {
  serverState(std::string a, Handler h, Observer* o, PeerProbe p)
      : addr(std::move(a)), handler(std::move(h)), observer(o), probe(p),
        lingering([this](void* c) { closeConn(*this, *static_cast<trackedConn*>(c)); }) {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0) {
      setupErrno = errno;
      return;
    }
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (stopFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &ev) != 0) setupErrno = errno;
  }
  ~serverState() {
    if (epollFd >= 0) ::close(epollFd);
    if (stopFd >= 0) ::close(stopFd);
    if (acceptWakeFd >= 0) ::close(acceptWakeFd);
  }

  const std::string addr;
  const Handler handler;
  Observer* const observer;  // null: nothing reported
  const PeerProbe probe;
  // Set before the serving starts, constant after.
  TransportFactory* factory = nullptr;  // null: plain TCP
  milliseconds startTimeout{0};

  int epollFd = -1;
  int stopFd = -1;  // readable once the workers should end: in the set with a null pointer
  int setupErrno = 0;  // why the two could not be made
  std::atomic<int> waitingWorkers{0};
  std::atomic<int> workers{0};
  std::atomic<uint64_t> served{0};  // connections a worker has finished with, for now
  // Set when the last waiting worker took a connection; the watchdog
  // clears it once one waits again.
  std::atomic<bool> starved{false};
  sync::Mutex watchMu;
  sync::CondVar watchWake;
  bool watchStop GUARDED_BY(watchMu) = false;

  // Connections that have answered and drain before they close, on a
  // thread of their own once lingerer is set.
  LingerSet lingering;
  std::atomic<bool> lingerer{false};

  sync::Mutex mu;
  sync::CondVar changed;  // a connection ended, or shutdown began
  // The shutdown's deadline, which bounds every linger.
  std::chrono::steady_clock::time_point stopBy GUARDED_BY(mu) = std::chrono::steady_clock::time_point::max();
  sync::CondVar reaperWake;  // shutdown began
  std::atomic<bool> shuttingDown{false};  // written under mu
  bool workersStopped GUARDED_BY(mu) = false;
  int listenFd GUARDED_BY(mu) = -1;      // closed by the accept loop
  // A listener handed over (UseListener), taken by ListenAndServe. It is
  // shared with whoever handed it over, so shutdown(2), which would end
  // its listening for every holder, never touches it: the accept loop
  // waits on it beside acceptWakeFd, which shutdown makes readable.
  io::File passedListener;
  int acceptWakeFd = -1;
  // With a shared listener, a connection accepted before shutdown began
  // may carry a request its client sent to a socket that was accepting,
  // and no later holder will see it: such a fresh connection is not idle
  // but still has its first request served, until freshGrace has passed.
  bool freshGraceOver GUARDED_BY(mu) = false;
  bool sparesFresh() const REQUIRES(mu) { return acceptWakeFd >= 0 && !freshGraceOver; }
  // Nothing left to serve. A shared listener's accept loop may still hold
  // a connection it took off the queue as shutdown began, which no later
  // holder will see, so the server is drained only once that loop is over.
  bool drainedLocked() const REQUIRES(mu) { return conns.empty() && (acceptWakeFd < 0 || listenFd < 0); }
  std::list<trackedConn> conns GUARDED_BY(mu);

  // Wakes what waits on the sockets of this server: the accept loop and
  // connections waiting for a request (all of them when force is set).
  // shutdown(2) never blocks, so it is called under mu, which keeps each
  // descriptor open until the call is done.
  void wakeLocked(bool force) REQUIRES(mu) {
    if (acceptWakeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(acceptWakeFd, &one, sizeof one);
    } else if (listenFd >= 0) {
      ::shutdown(listenFd, SHUT_RDWR);
    }
    for (trackedConn& c : conns) {
      if (c.state == connState::Idle && c.fresh && !force && sparesFresh()) continue;
      // An idle connection over a transport of its own keeps its sending
      // side, so that the transport can say goodbye as it closes.
      if (c.state == connState::Idle) ::shutdown(c.fd, factory && !force ? SHUT_RD : SHUT_RDWR);
      if (force && c.state == connState::Active) ::shutdown(c.fd, SHUT_RDWR);
    }
    reaperWake.NotifyAll();
  }
};

// Once shutdown has begun and the last connection is gone, the workers end.
void stopWorkersIfDone(serverState& s) {
  {
    sync::MutexLock lock(s.mu);
    if (!s.shuttingDown || !s.drainedLocked() || s.workersStopped || s.stopFd < 0) return;
    s.workersStopped = true;
  }
  s.lingering.Stop();
  const uint64_t one = 1;
  (void)!::write(s.stopFd, &one, sizeof one);
  {
    sync::MutexLock lock(s.watchMu);
    s.watchStop = true;
  }
  s.watchWake.NotifyAll();
}

class trackingHooks : public ConnHooks {
 public:
  trackingHooks(serverState& s, trackedConn& c) : s(s), c(c) {}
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
    if (s.shuttingDown && !(state == connState::Active && c.fresh && s.sparesFresh())) return false;
    if (state == connState::Active) c.fresh = false;
    c.state = state;
    return true;
  }
  serverState& s;
  trackedConn& c;
};

void closeConn(serverState& s, trackedConn& c) {
  {
    sync::MutexLock lock(s.mu);
    c.state = connState::Closing;
  }
  // From here on no one else touches the descriptor. Closing it also takes
  // it out of the epoll set.
  c.socket.reset();
  {
    sync::MutexLock lock(s.mu);
    s.conns.erase(c.self);
  }
  if (s.observer) s.observer->ConnClosed();
  s.changed.NotifyAll();
  stopWorkersIfDone(s);
}

// Waits in the epoll set for the connection's next request, or with
// other events for what its parked request waits for.
bool awaitRequest(serverState& s, trackedConn& c, int op, uint32_t events = EPOLLIN | EPOLLRDHUP) {
  c.handovers.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = &c;
  return ::epoll_ctl(s.epollFd, op, c.fd, &ev) == 0;
}

// Ends c's sending side and hands c to the lingering thread, which closes
// it; false when c may close at once: nothing it sent is unacknowledged.
// Without that thread, c lingers on this one.
bool lingerOn(serverState& s, trackedConn& c) {
  if (!s.lingerer.load()) {
    std::chrono::steady_clock::time_point until;
    {
      sync::MutexLock lock(s.mu);
      until = s.stopBy;
    }
    c.socket->Linger(until);
    return false;
  }
  c.socket->ShutdownWrite();
  if (c.socket->Unsent() <= 0) return false;
  s.lingering.Add(*c.socket, c.fd, &c);
  return true;
}

// Serves c until it waits for a request again (back into the set) or ends.
void serve(serverState& s, trackedConn& c, ConnScratch& scratch, Socket::Buffer& buffer) {
  if (!c.begun) {
    c.begun = true;
    const bool begun = c.socket->Begin(c.startBy);
    {
      sync::MutexLock lock(s.mu);
      c.starting = false;
    }
    if (!begun) {
      closeConn(s, c);
      return;
    }
    // The start may end before the first request's bytes come: they are
    // waited for as any request's.
    if (!c.socket->InputReady()) {
      if (!awaitRequest(s, c, EPOLL_CTL_MOD)) closeConn(s, c);
      return;
    }
  }
  trackingHooks hooks(s, c);
  c.socket->SwapBuffer(buffer);
  const ConnOutcome outcome = ServeReady(*c.socket, s.handler, hooks, scratch, c.answered);
  c.socket->SwapBuffer(buffer);
  // Once back in the set another worker may take c at once: nothing here
  // touches it after that.
  if (outcome == ConnOutcome::Wait && awaitRequest(s, c, EPOLL_CTL_MOD)) return;
  buffer.Clear();
  if (outcome == ConnOutcome::Linger && lingerOn(s, c)) return;
  closeConn(s, c);
}

// Fibers that no worker keeps, for the next worker of any server that
// needs one: workers come and go, and making a fiber costs a mapping (and
// under the race detector far more). Never destroyed, since detached
// workers may use it until the process ends.
struct fiberPool {
  sync::Mutex mu;
  std::vector<std::unique_ptr<connFiber>> fibers GUARDED_BY(mu);
};

fiberPool& pooled() {
  static auto* pool = new fiberPool;
  return *pool;
}

// Keeps f for a later request, or lets it go.
void giveBack(std::unique_ptr<connFiber> f, std::vector<std::unique_ptr<connFiber>>& spare) {
  if (spare.size() < keptFibers) {
    spare.push_back(std::move(f));
    return;
  }
  fiberPool& pool = pooled();
  sync::MutexLock lock(pool.mu);
  if (pool.fibers.size() < pooledFibers) pool.fibers.push_back(std::move(f));
}

// What a worker keeps for the connections it takes: fibers, and for a
// connection served without one (no stack could be mapped) the scratch
// and buffer of its own thread.
struct workerKit {
  workerKit() = default;
  workerKit(const workerKit&) = delete;
  workerKit& operator=(const workerKit&) = delete;
  ~workerKit() {
    fiberPool& pool = pooled();
    sync::MutexLock lock(pool.mu);
    while (!spare.empty() && pool.fibers.size() < pooledFibers) {
      pool.fibers.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  std::vector<std::unique_ptr<connFiber>> spare;
  ConnScratch scratch;
  Socket::Buffer buffer;
};

std::unique_ptr<connFiber> takeFiber(workerKit& kit) {
  if (!kit.spare.empty()) {
    std::unique_ptr<connFiber> f = std::move(kit.spare.back());
    kit.spare.pop_back();
    return f;
  }
  {
    fiberPool& pool = pooled();
    sync::MutexLock lock(pool.mu);
    if (!pool.fibers.empty()) {
      std::unique_ptr<connFiber> f = std::move(pool.fibers.back());
      pool.fibers.pop_back();
      return f;
    }
  }
  std::unique_ptr<fiber::Fiber> stack = fiber::Fiber::New(fiberStackBytes);
  if (!stack) return nullptr;
  auto f = std::make_unique<connFiber>();
  f->fiber = std::move(stack);
  return f;
}

// Serves c, which the epoll set has just handed to this worker: goes on
// with its parked request, or starts serving it on a fiber.
void serveReady(serverState& s, trackedConn& c, workerKit& kit) {
  (void)c.handovers.load(std::memory_order_acquire);
  std::unique_ptr<connFiber> f = std::move(c.parked);
  bool done;
  if (f) {
    done = f->fiber->Resume();
  } else {
    f = takeFiber(kit);
    if (!f) {
      serve(s, c, kit.scratch, kit.buffer);
      return;
    }
    f->s = &s;
    f->c = &c;
    done = f->fiber->Run(&connFiber::Run, f.get());
  }
  // A fiber that is done has let go of c, which may be gone already.
  while (!done) {
    const uint32_t events = f->fiber->parkedFor();
    c.parked = std::move(f);
    // Once back in the set another worker may take c and its fiber at once.
    if (awaitRequest(s, c, EPOLL_CTL_MOD, events)) return;
    // The request cannot wait there: its socket fails from now on, and the
    // request ends on this worker.
    ::shutdown(c.fd, SHUT_RDWR);
    f = std::move(c.parked);
    done = f->fiber->Resume();
  }
  giveBack(std::move(f), kit.spare);
}

void startWorker(const std::shared_ptr<serverState>& s);

void runWorker(std::shared_ptr<serverState> s) {
  // sendfile(2) has no MSG_NOSIGNAL: a client gone mid-download must be an
  // error value, not SIGPIPE. Only this thread's mask changes.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  workerKit kit;
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(s->epollFd, &ev, 1, workerIdleMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      s->waitingWorkers.fetch_sub(1);
      log::PlainLog("http: epoll_wait: " + ErrnoText(errno) + "\n");
      return;
    }
    if (n == 0) {
      // Quiet: one of several waiting workers may go.
      int waiting = s->waitingWorkers.load();
      while (waiting > 1) {
        if (s->waitingWorkers.compare_exchange_weak(waiting, waiting - 1)) {
          s->workers.fetch_sub(1);
          return;
        }
      }
      continue;
    }
    if (ev.data.ptr == nullptr) {
      s->waitingWorkers.fetch_sub(1);
      s->workers.fetch_sub(1);
      return;
    }
    if (s->waitingWorkers.fetch_sub(1) == 1) {
      if (s->workers.load() < eagerWorkers()) {
        startWorker(s);
      } else if (!s->starved.exchange(true)) {
        // Through the lock, so that the watchdog cannot miss the wake
        // between its look at starved and its wait.
        { sync::MutexLock lock(s->watchMu); }
        s->watchWake.NotifyOne();
      }
    }
    serveReady(*s, *static_cast<trackedConn*>(ev.data.ptr), kit);
    s->served.fetch_add(1, std::memory_order_relaxed);
    s->waitingWorkers.fetch_add(1);
  }
}

// Counted as waiting from the start, so that a burst of ready connections
// does not start one worker each while the first is still starting.
void startWorker(const std::shared_ptr<serverState>& s) {
  s->waitingWorkers.fetch_add(1);
  s->workers.fetch_add(1);
  try {
    std::thread(runWorker, s).detach();
  } catch (const std::system_error& e) {
    s->waitingWorkers.fetch_sub(1);
    s->workers.fetch_sub(1);
    // The connections that are ready wait for a worker that is busy now.
    log::PlainLog(std::string("http: starting a worker thread: ") + e.what() + "\n");
  }
}

// While no worker waits, starts one whenever those there are have finished
// nothing for stuckAfter.
void runWatchdog(std::shared_ptr<serverState> s) {
  sync::MutexLock lock(s->watchMu);
  for (;;) {
    while (!s->starved.load() && !s->watchStop) s->watchWake.Wait(s->watchMu);
    if (s->watchStop) return;
    const uint64_t before = s->served.load();
    lock.Unlock();
    std::this_thread::sleep_for(stuckAfter);
    if (s->waitingWorkers.load() > 0) {
      s->starved.store(false);
      // A worker that took the last waiting place just now saw starved
      // still set and did not say so: look again.
      if (s->waitingWorkers.load() == 0) s->starved.store(true);
    } else if (s->served.load() == before) {
      startWorker(s);
    }
    lock.Lock();
  }
}

// Closes the connections whose transport has not begun in time and that no
// worker holds yet (a worker that does bounds its own wait): a peer that
// connects and sends nothing wakes no worker.
void runStartReaper(std::shared_ptr<serverState> s) {
  sync::MutexLock lock(s->mu);
  while (!s->shuttingDown) {
    const auto now = std::chrono::steady_clock::now();
    // A connection accepted later has a later bound than this.
    auto next = now + s->startTimeout;
    for (trackedConn& c : s->conns) {
      if (!c.starting || c.state == connState::Closing) continue;
      if (c.startBy <= now) {
        ::shutdown(c.fd, SHUT_RDWR);
        c.starting = false;
      } else {
        next = std::min(next, c.startBy);
      }
    }
    s->reaperWake.WaitUntil(s->mu, next);
  }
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

Error Server::UseListener(io::File listener) {
  serverState& s = *impl->state;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return WrapError("http: eventfd: " + ErrnoText(errno), MakeErrno(errno));
  sync::MutexLock lock(s.mu);
  s.passedListener = std::move(listener);
  s.acceptWakeFd = wake;
  return Error();
}

Server::~Server() {
  serverState& s = *impl->state;
  {
    sync::MutexLock lock(s.mu);
    s.shuttingDown = true;
    s.wakeLocked(true);
    s.changed.NotifyAll();
  }
  stopWorkersIfDone(s);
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
    if (s->acceptWakeFd >= 0) {
      pollfd ready[2] = {{listener, POLLIN, 0}, {s->acceptWakeFd, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return WrapError("poll: " + ErrnoText(errno), MakeErrno(errno));
      if (ready[1].revents != 0 || s->shuttingDown) return ErrServerClosed;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A plain connection does not block: its requests park their fibers
    // instead. A transport of its own blocks as it always did.
    const int flags = SOCK_CLOEXEC | (s->factory ? 0 : SOCK_NONBLOCK);
    io::File conn(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, flags));
    if (!conn.valid()) {
      int e = errno;
      if (s->shuttingDown) return ErrServerClosed;
      // A shared listener is non-blocking: another holder took the connection.
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EWOULDBLOCK) continue;
      std::string what = "accept tcp " + bound + ": accept4: " + ErrnoText(e);
      if (!retryable(e)) return WrapError(what, MakeErrno(e));
      if (!pauseAccept(*s, delay, what)) return ErrServerClosed;
      continue;
    }
    delay = milliseconds{0};
    int one = 1;
    ::setsockopt(conn.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    probePeer(conn.fd(), s->probe);

    // Built outside the lock (the socket sets its options), then moved in.
    std::list<trackedConn> fresh;
    const int fd = conn.fd();
    if (s->factory) {
      std::string local = localAddr(fd);
      fresh.emplace_back(fd, s->factory->Wrap(conn.release()), std::move(local),
                         SockaddrText(reinterpret_cast<sockaddr*>(&peer)),
                         std::chrono::steady_clock::now() + s->startTimeout);
    } else {
      fresh.emplace_back(fd, localAddr(fd), SockaddrText(reinterpret_cast<sockaddr*>(&peer)));
      conn.release();  // the connection's Socket owns it now
    }
    trackedConn& c = fresh.back();
    c.self = fresh.begin();
    {
      sync::MutexLock lock(s->mu);
      // Taken from a shared listener as shutdown began: served like any
      // other fresh connection, since the next holder cannot see it.
      if (s->shuttingDown && !s->sparesFresh()) return ErrServerClosed;
      s->conns.splice(s->conns.end(), fresh);
    }
    if (s->observer) s->observer->ConnOpened();
    if (!awaitRequest(*s, c, EPOLL_CTL_ADD)) {
      const int e = errno;
      closeConn(*s, c);
      if (!pauseAccept(*s, delay, "accept tcp " + bound + ": epoll_ctl: " + ErrnoText(e))) return ErrServerClosed;
    }
  }
}

}  // namespace

void Server::UseTransport(TransportFactory& factory, milliseconds startTimeout) {
  impl->state->factory = &factory;
  impl->state->startTimeout = startTimeout;
}

Error Server::ListenAndServe() {
  std::shared_ptr<serverState> s = impl->state;
  if (s->setupErrno != 0) return WrapError("http: epoll: " + ErrnoText(s->setupErrno), MakeErrno(s->setupErrno));
  // The threads start before the listener opens, so that an open listener
  // means a server at rest; they end with the server if it never serves.
  for (int i = 0; i < eagerWorkers(); ++i) startWorker(s);
  try {
    std::thread(runWatchdog, s).detach();
  } catch (const std::system_error& e) {
    log::PlainLog(std::string("http: starting the worker watchdog: ") + e.what() + "\n");
  }
  try {
    std::thread([s] { s->lingering.Run(); }).detach();
    s->lingerer.store(true);
  } catch (const std::system_error& e) {
    log::PlainLog(std::string("http: starting the lingering thread: ") + e.what() + "\n");
  }
  if (s->factory) {
    try {
      std::thread(runStartReaper, s).detach();
    } catch (const std::system_error& e) {
      log::PlainLog(std::string("http: starting the handshake reaper: ") + e.what() + "\n");
    }
  }
  ListenResult l = s->passedListener.valid() ? ListenResult{std::move(s->passedListener), Error()} : Listen(s->addr);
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
    if (s->acceptWakeFd >= 0) s->changed.NotifyAll();
  }
  if (s->acceptWakeFd >= 0) stopWorkersIfDone(*s);
  return err;
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  serverState& s = *impl->state;
  s.lingering.Bound(deadline);
  sync::MutexLock lock(s.mu);
  s.shuttingDown = true;
  s.stopBy = std::min(s.stopBy, deadline);
  s.wakeLocked(false);
  s.changed.NotifyAll();
  if (s.drainedLocked()) {
    lock.Unlock();
    stopWorkersIfDone(s);
    return Error();
  }
  const auto graceEnd = std::min(deadline, std::chrono::steady_clock::now() + freshGrace);
  while (!s.drainedLocked()) {
    const bool inGrace = s.sparesFresh();
    if (s.changed.WaitUntil(s.mu, inGrace ? graceEnd : deadline)) continue;
    if (!inGrace) return s.drainedLocked() ? Error() : ErrDeadlineExceeded;
    // Fresh connections that sent nothing by now are idle after all.
    s.freshGraceOver = true;
    s.wakeLocked(false);
  }
  return Error();
}

bool Server::Accepting() const {
  serverState& s = *impl->state;
  sync::MutexLock lock(s.mu);
  return s.listenFd >= 0 && !s.shuttingDown;
}

}  // namespace tolvane::http

#if defined(__SANITIZE_THREAD__)
// The race detector models epoll_ctl as a read of the connection's
// descriptor, and the close by the worker that later took the connection
// as a write it cannot order after it: it does not know that the kernel
// delivers the connection's next event only once epoll_ctl has re-armed
// it. Memory handed over the same way is ordered through
// trackedConn::handovers; only reports through that one call are set aside.
extern "C" const char* __tsan_default_suppressions() {
  return "race:awaitRequest\n";
}
#endif
