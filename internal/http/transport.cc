// FdTransport: the system calls on a connected TCP descriptor.
#include "internal/http/transport.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tolvane::http {

namespace {

// A read that waited this long without a byte finds the connection idle: its
// buffer's pages go back to the system until the next byte arrives.
constexpr timeval idleAfter{0, 500 * 1000};

}  // namespace

FdTransport::FdTransport(int fd) : fd_(fd) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &idleAfter, sizeof idleAfter);
}

FdTransport::~FdTransport() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t FdTransport::Recv(char* data, size_t size) { return ::recv(fd_, data, size, 0); }

int FdTransport::Poll(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}

ssize_t FdTransport::Send(const iovec* pieces, size_t count, bool more) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(pieces);
  msg.msg_iovlen = count;
  // MSG_NOSIGNAL: a client that went away is an error value, not SIGPIPE.
  return ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

ssize_t FdTransport::SendFile(int fileFd, off_t* offset, size_t size) {
  return ::sendfile(fd_, fileFd, offset, size);
}

void FdTransport::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void FdTransport::Cork(bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

int64_t FdTransport::Unsent() {
  int n = 0;
  // A descriptor that cannot say has nothing more it could deliver.
  if (::ioctl(fd_, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

}  // namespace tolvane::http
