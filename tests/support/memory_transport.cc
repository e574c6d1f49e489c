#include "tests/support/memory_transport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane::testing {

MemoryTransport::MemoryTransport(std::vector<std::string_view> pieces) : in(std::move(pieces)) {}

void MemoryTransport::Reset(std::vector<std::string_view> pieces) {
  in = std::move(pieces);
  next = 0;
  out.clear();
  shut = false;
}

ssize_t MemoryTransport::Recv(char* data, size_t size) {
  while (next < in.size() && in[next].empty()) ++next;
  if (next == in.size() || size == 0) return 0;
  std::string_view& piece = in[next];
  size_t n = std::min(size, piece.size());
  std::memcpy(data, piece.data(), n);
  piece.remove_prefix(n);
  if (piece.empty()) ++next;
  return static_cast<ssize_t>(n);
}

int MemoryTransport::Poll(int) { return 1; }  // input or its end is always there

ssize_t MemoryTransport::Send(const iovec* pieces, size_t count, bool) {
  if (shut) {
    errno = EPIPE;
    return -1;
  }
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    out.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    total += pieces[i].iov_len;
  }
  return static_cast<ssize_t>(total);
}

ssize_t MemoryTransport::SendFile(int fileFd, off_t* offset, size_t size) {
  if (shut) {
    errno = EPIPE;
    return -1;
  }
  char buf[16 * 1024];
  size_t want = std::min(size, sizeof buf);
  ssize_t n = offset != nullptr ? ::pread(fileFd, buf, want, *offset) : ::read(fileFd, buf, want);
  if (n > 0 && offset != nullptr) *offset += n;
  if (n > 0) out.append(buf, static_cast<size_t>(n));
  return n;
}

void MemoryTransport::ShutdownWrite() { shut = true; }

}  // namespace tolvane::testing
