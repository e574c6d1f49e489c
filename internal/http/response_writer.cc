// ResponseWriter's portable ranged send: positioned reads through Write.
#include "internal/http/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvane::http {

SendFileResult ResponseWriter::SendFileRange(int fd, int64_t offset, int64_t length) {
  SendFileResult sent;
  char chunk[32 * 1024];
  while (sent.value < length) {
    auto want = static_cast<size_t>(std::min<int64_t>(length - sent.value, sizeof chunk));
    ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(offset + sent.value));
    if (n < 0) {
      if (errno == EINTR) continue;
      sent.err = MakeErrno(errno);
      return sent;
    }
    if (n == 0) {
      sent.err = NewError("unexpected EOF: the file ended before the range's end");
      return sent;
    }
    WriteResult w = Write(std::string_view(chunk, static_cast<size_t>(n)));
    sent.value += static_cast<int64_t>(w.value);
    if (w.err) {
      sent.err = w.err;
      return sent;
    }
  }
  return sent;
}

}  // namespace tolvane::http
