// Socket: buffered reads and complete writes on one TCP connection.
// Used by the connection's thread only.
#include "internal/http/socket.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/http/request_parser.h"

namespace tolvane::http {

namespace {

constexpr size_t kReadChunk = 32 * 1024;
// A request head may fill kMaxHeadBytes; the buffer never needs more than
// that plus one read.
constexpr size_t kMaxBuffer = kMaxHeadBytes + kReadChunk;

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

}  // namespace

Socket::Socket(int fd, std::string local_addr, std::string remote_addr)
    : fd_(fd), local_(std::move(local_addr)), remote_(std::move(remote_addr)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::Consume(size_t n) {
  start_ += std::min(n, end_ - start_);
  const size_t left = end_ - start_;
  // A connection that once read a large head keeps no large buffer, also
  // when the start of the next request came with it: what is left moves to
  // a buffer of the usual size.
  if (buf_.size() > kReadChunk && left <= kReadChunk / 2) {
    std::vector<char> small(kReadChunk);
    std::memcpy(small.data(), buf_.data() + start_, left);
    buf_.swap(small);
    start_ = 0;
    end_ = left;
  }
  if (start_ == end_) start_ = end_ = 0;
}

io::ReadResult Socket::Fill() {
  if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxBuffer) return {0, NewError("http: read buffer full")};
      buf_.resize(std::min(kMaxBuffer, std::max(kReadChunk, buf_.size() * 2)));
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (n >= 0) {
      end_ += static_cast<size_t>(n);
      return {static_cast<size_t>(n), Error()};
    }
    if (errno == EINTR) continue;
    return {0, opError("read", errno)};
  }
}

Error Socket::Write(std::initializer_list<std::string_view> pieces) {
  iovec iov[8];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == std::size(iov)) return NewError("http: too many pieces in one write");
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  iovec* next = iov;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL: a client that went away is an error value, not SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("write", errno);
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

SendFileResult Socket::SendFile(int file_fd, int64_t count) {
  SendFileResult r;
  while (r.n < count) {
    auto want = static_cast<size_t>(std::min<int64_t>(count - r.n, 1 << 30));
    ssize_t n = ::sendfile(fd_, file_fd, nullptr, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = opError("write", errno);
      return r;
    }
    if (n == 0) return r;  // the file ended early; the caller sees the shortfall
    r.n += n;
  }
  return r;
}

void Socket::Linger() {
  ::shutdown(fd_, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  size_t discarded = 0;
  char scratch[4096];
  while (discarded < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    discarded += static_cast<size_t>(n);
  }
}

Error Socket::opError(const char* op, int number) const {
  return WrapError(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + ErrnoText(number),
                   MakeErrno(number));
}

}  // namespace tolvane::http
