#include "internal/io/file.h"

#include <cerrno>
#include <unistd.h>

namespace tolvane::io {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int fd = release();
  if (::close(fd) != 0) return MakeErrno(errno);
  return Error();
}

ReadResult File::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return ReadResult{static_cast<size_t>(n), Error()};
    if (errno == EINTR) continue;
    return ReadResult{0, MakeErrno(errno)};
  }
}

}  // namespace tolvane::io
