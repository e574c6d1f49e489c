// What a handler writes its response through. Not safe for concurrent use:
// only the handler's own thread touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/http/header.h"
#include "internal/http/request.h"

namespace tolvane::http {

// value: the bytes written.
using WriteResult = Result<size_t>;
// value: the bytes sent (for HEAD: the bytes that would have been sent).
using SendFileResult = Result<int64_t>;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Headers to send; changes after the status went out have no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes; sends status 200 first when none was sent.
  virtual WriteResult Write(std::string_view data) = 0;
  // Sends what is buffered now (the response then goes out chunked unless
  // a Content-Length was set).
  virtual void Flush() = 0;
  // Streams the rest of an open file, from its current offset to its end.
  // When nothing was written and no Content-Length is set, the response is
  // framed with Content-Length = the remaining size and sent zero-copy.
  virtual SendFileResult SendFile(int fd) = 0;
  // SendFile for a file whose offset the caller knows to be 0 (one it has
  // just opened): the same response, without asking the kernel for the
  // offset.
  virtual SendFileResult SendFileFromStart(int fd) { return SendFile(fd); }
  // The whole of a regular file the caller knows to be size bytes long: the
  // response SendFileFromStart gives for it, without asking the kernel for
  // the size, and without using or moving the file's own offset, so that
  // several responses may send one descriptor at once. A file that ends
  // before size is an error. This version is SendFileRange of the whole.
  virtual SendFileResult SendWholeFile(int fd, int64_t size) { return SendFileRange(fd, 0, size); }
  // Sends length bytes of a regular file from offset, also after other
  // writes (a multipart body's part heads), leaving the file's own offset
  // where it is. Counts against a declared Content-Length like Write. A file
  // that ends before offset + length is an error. This version reads the
  // file and writes it through Write; the server's writer sends it
  // zero-copy.
  virtual SendFileResult SendFileRange(int fd, int64_t offset, int64_t length);
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace tolvane::http
