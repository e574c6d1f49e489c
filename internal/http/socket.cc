// Socket: buffered reads and complete writes on one TCP connection.
// Used by the connection's thread only.
#include "internal/http/socket.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/fiber/fiber.h"
#include "internal/http/linger.h"
#include "internal/http/request_parser.h"

namespace tolvane::http {

namespace {

constexpr size_t readChunk = 32 * 1024;
// A request head may fill MaxHeadBytes; the buffer never needs more than
// that plus one read.
constexpr size_t maxBuffer = MaxHeadBytes + readChunk;

// Files from this size on are sent corked (see sendFile).
constexpr int64_t corkMin = 1024 * 1024;

// Hands back the pages of this thread's stack below the caller's frame: a
// connection's thread reaches deep only while it serves a request, and an
// idle thread should not keep what that left behind. Memory below the stack
// pointer holds nothing live; the next deep call gets zeroed pages again.
// Not inlined, so that its own frame is small and known to lie within the
// kilobyte it keeps.
[[gnu::noinline]] void releaseStackBelowCaller() {
  // On a fiber, the fiber's own stack; it lies apart from the thread's.
  const uintptr_t fiberLowest = fiber::StackLow();
  thread_local uintptr_t threadLowest = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    return reinterpret_cast<uintptr_t>(addr);
  }();
  const uintptr_t lowest = fiberLowest != 0 ? fiberLowest : threadLowest;
  if (lowest == 0) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Everything live lies above this frame's last bytes and the madvise call;
  // a kilobyte below the frame is clear of both.
  uintptr_t below = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 1024) & ~(page - 1);
  if (below > lowest) ::madvise(reinterpret_cast<void*>(lowest), below - lowest, MADV_DONTNEED);
}

// errno, read in a call of its own: a read that parks its fiber may go on
// on another thread, and the address of errno is the thread's; a function
// that parks in a loop must not reuse the address it found before.
// The empty asm keeps the compiler from finding the function free of side
// effects and reusing one call's result for the next.
[[gnu::noinline]] int lastErrno() {
  asm volatile("" ::: "memory");
  return errno;
}

}  // namespace

Socket::Socket(int fd, std::string localAddr, std::string remoteAddr)
    : own(fd), io(&own), local(std::move(localAddr)), remote(std::move(remoteAddr)) {}

Socket::Socket(Transport& transport, std::string localAddr, std::string remoteAddr)
    : own(-1), io(&transport), local(std::move(localAddr)), remote(std::move(remoteAddr)) {}

Socket::Socket(std::unique_ptr<Transport> transport, std::string localAddr, std::string remoteAddr)
    : own(-1),
      owned(std::move(transport)),
      io(owned.get()),
      local(std::move(localAddr)),
      remote(std::move(remoteAddr)) {}

Socket::~Socket() = default;

Socket::Buffer::~Buffer() {
  if (data) ::munmap(data, capacity);
}

void Socket::SwapBuffer(Buffer& other) {
  std::swap(in.data, other.data);
  std::swap(in.capacity, other.capacity);
  std::swap(in.start, other.start);
  std::swap(in.end, other.end);
}

// The buffer is a mapping of its own rather than heap memory: a page holds
// memory only once a read has written to it, and an idle connection can hand
// its pages back (MADV_DONTNEED) without giving up the buffer.
bool Socket::resize(size_t cap) {
  void* p = in.data ? ::mremap(in.data, in.capacity, cap, MREMAP_MAYMOVE)
                 : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  in.data = static_cast<char*>(p);
  in.capacity = cap;
  return true;
}

void Socket::Consume(size_t n) {
  in.start += std::min(n, in.end - in.start);
  const size_t left = in.end - in.start;
  // A connection that once read a large head keeps no large buffer, also
  // when the start of the next request came with it: what is left moves to
  // the front and the mapping shrinks to the usual size.
  if (in.capacity > readChunk && left <= readChunk / 2) {
    std::memmove(in.data, in.data + in.start, left);
    in.start = 0;
    in.end = left;
    (void)resize(readChunk);
  }
  if (in.start == in.end) in.start = in.end = 0;
}

io::ReadResult Socket::Fill() {
  if (in.end == in.capacity) {
    if (in.start > 0) {
      std::memmove(in.data, in.data + in.start, in.end - in.start);
      in.end -= in.start;
      in.start = 0;
    }
    if (in.end == in.capacity) {
      if (in.capacity >= maxBuffer) return {0, NewError("http: read buffer full")};
      if (!resize(std::min(maxBuffer, std::max(readChunk, in.capacity * 2)))) return {0, opError("read", ENOMEM)};
    }
  }
  for (;;) {
    ssize_t n = io->Recv(in.data + in.end, in.capacity - in.end);
    if (n >= 0) {
      in.end += static_cast<size_t>(n);
      return {static_cast<size_t>(n), Error()};
    }
    const int e = lastErrno();
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      waitIdle();
      continue;
    }
    return {0, opError("read", e)};
  }
}

void Socket::waitIdle() {
  // Nothing unread is lost: only a buffer without pending bytes is released.
  if (in.start == in.end) {
    in.start = in.end = 0;
    ::madvise(in.data, in.capacity, MADV_DONTNEED);
  }
  releaseStackBelowCaller();
  if (parks()) {
    fiber::Park(EPOLLIN | EPOLLRDHUP);
    return;
  }
  // No timeout: a read on an idle connection waits as long as it takes.
  // The server's shutdown(2) of the descriptor ends the wait too.
  while (io->Poll(-1) < 0 && lastErrno() == EINTR) {
  }
}

bool Socket::awaitOutput() {
  if (io != &own || own.fd() < 0) return false;
  if (parks()) {
    releaseStackBelowCaller();
    fiber::Park(EPOLLOUT);
    return true;
  }
  // A non-blocking descriptor served off a fiber waits here.
  pollfd p{own.fd(), POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (lastErrno() != EINTR) return false;
  }
  return true;
}

bool Socket::parks() const { return io == &own && own.fd() >= 0 && fiber::OnFiber(); }

Error Socket::Write(std::initializer_list<std::string_view> pieces, bool more) {
  iovec iov[8];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == std::size(iov)) return NewError("http: too many pieces in one write");
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  iovec* next = iov;
  while (count > 0) {
    ssize_t n = io->Send(next, count, more);
    if (n < 0) {
      const int e = lastErrno();
      if (e == EINTR) continue;
      if ((e == EAGAIN || e == EWOULDBLOCK) && awaitOutput()) continue;
      return opError("write", e);
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return Error();
}

SendFileResult Socket::SendFile(int fileFd, int64_t count) { return sendFile(fileFd, nullptr, count); }

SendFileResult Socket::SendFileAt(int fileFd, int64_t offset, int64_t count) {
  auto at = static_cast<off_t>(offset);
  return sendFile(fileFd, &at, count);
}

SendFileResult Socket::sendFile(int fileFd, off_t* at, int64_t count) {
  SendFileResult r;
  // A large file goes out corked: without it every piece sendfile moves is
  // pushed out as it comes (the connection has TCP_NODELAY), which cost a
  // quarter of a 1 GiB download's rate on loopback. Uncorked on every way
  // out, so that the next answer is not held back.
  struct corkGuard {
    Transport* io;
    ~corkGuard() {
      if (io) io->Cork(false);
    }
  } cork{count >= corkMin ? io : nullptr};
  if (cork.io) io->Cork(true);
  while (r.value < count) {
    auto want = static_cast<size_t>(std::min<int64_t>(count - r.value, 1 << 30));
    ssize_t n = io->SendFile(fileFd, at, want);
    if (n < 0) {
      const int e = lastErrno();
      if (e == EINTR) continue;
      if ((e == EAGAIN || e == EWOULDBLOCK) && awaitOutput()) continue;
      r.err = opError("write", e);
      return r;
    }
    if (n == 0) return r;  // the file ended early; the caller sees the shortfall
    r.value += n;
  }
  return r;
}

void Socket::ShutdownWrite() { io->ShutdownWrite(); }

int64_t Socket::Unsent() { return io->Unsent(); }

Socket::Discarded Socket::Discard(char* scratch, size_t size) {
  ssize_t n = io->Recv(scratch, size);
  if (n > 0) return {static_cast<size_t>(n), false};
  // The receive time-out (EAGAIN) only says that nothing came meanwhile.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  return {0, true};
}

void Socket::Linger(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  io->ShutdownWrite();
  Clock::time_point now = Clock::now();
  LingerWatch watch(now, io->Unsent(), until);
  size_t discarded = 0;
  char scratch[16 * 1024];
  while (watch.KeepOpen(now, discarded, io->Unsent())) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(watch.NextLook(now) - now);
    discarded = 0;
    const int r = io->Poll(static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      Discarded d = Discard(scratch, sizeof scratch);
      if (d.over) return;
      discarded = d.bytes;
    }
    now = Clock::now();
  }
}

Error Socket::opError(const char* op, int number) const {
  return WrapError(std::string(op) + " tcp " + local + "->" + remote + ": " + ErrnoText(number),
                   MakeErrno(number));
}

io::ReadResult Socket::ReceiveInto(char* data, size_t len) {
  if (in.start != in.end) return {0, NewError("http: read past buffered bytes")};
  for (;;) {
    ssize_t n = io->Recv(data, len);
    if (n >= 0) return {static_cast<size_t>(n), Error()};
    const int e = lastErrno();
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      waitIdle();
      continue;
    }
    return {0, opError("read", e)};
  }
}

}  // namespace tolvane::http
