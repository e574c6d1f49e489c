// The ResponseWriter the server hands to handlers. The body collects in a
// 2,048-byte buffer: a handler that writes no more and sets no
// Content-Length gets one; a larger or flushed body goes chunked to
// HTTP/1.1 clients and until the connection's end to HTTP/1.0 ones. No body
// goes out for HEAD, 1xx, 204 and 304.
// Used by the connection's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/http/body_reader.h"
#include "internal/http/response_writer.h"
#include "internal/http/socket.h"

namespace tolvane::http {

// Write after a status that allows no body (1xx, 204, 304).
extern const Error ErrBodyNotAllowed;
// Write beyond the Content-Length the handler declared.
extern const Error ErrContentLength;

// Answers a request the server refuses itself ("400 Bad Request"): the
// status text is also the body (withBody false: the head alone, as an
// answer to HEAD must be), and the connection is to be closed.
void Refuse(Socket& socket, std::string_view status, bool withBody = true);

class Response : public ResponseWriter {
 public:
  // The handler's header map, the copy taken when the status is set and
  // the body buffer. The connection keeps one set for all its responses,
  // which clear them and so reuse their memory.
  struct Buffers {
    Header handler;
    Header sent;
    std::string body;
    // The head as sent: it must stay put until the write has sent it all,
    // which on a fiber may go on on another thread.
    std::string head;
  };

  // keepAlive: the client asked to keep the connection; shuttingDown
  // tells whether the server is closing (the response then says so).
  Response(Socket& socket, const Request& request, BodyReader& body, Buffers& buffers, bool keepAlive,
           std::function<bool()> shuttingDown);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  void Flush() override;
  SendFileResult SendFile(int fd) override;
  SendFileResult SendFileFromStart(int fd) override;
  SendFileResult SendWholeFile(int fd, int64_t size) override;
  SendFileResult SendFileRange(int fd, int64_t offset, int64_t length) override;

  // Completes the response after the handler returned: what is buffered,
  // the final chunk, and the rest of an unread request body (drained when
  // small). Called exactly once, after the handler and before the next
  // request is read. True when the connection may carry another request.
  bool Finish();
  // The status sent (200 when the handler set none); 0 before any.
  int status() const { return statusCode; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  // Sends the head when it has not gone out, then the buffer and data in
  // the response's framing; last adds the final chunk.
  // more: the kernel may hold the bytes back for what is sent next.
  void emit(std::string_view data, bool last, bool more = false);
  // The head, in the connection's buffer that the next call reuses.
  const std::string& head(bool last, size_t pending);
  void writeInformational(int status);
  // SendFile; atStart: the file's offset is known to be 0.
  SendFileResult sendFile(int fd, bool atStart);
  // Frames the response with Content-Length = size and sends size bytes of
  // fd: from offset at, or from the file's own offset (moving it) when at
  // is negative. Only while nothing was written and no length declared.
  SendFileResult sendSized(int fd, int64_t size, int64_t at);
  // sendSized of a small file: read, then sent with the head.
  SendFileResult sendSmall(int fd, int64_t size, int64_t at);

  Socket& socket;
  const Request& request;
  BodyReader& body;
  std::function<bool()> shuttingDown;
  bool keepAlive;
  bool isHead;

  Header& header_;  // the handler's map; named apart from its accessor header()
  Header& sent;     // its copy taken when the status was set
  int statusCode = 0;
  bool bodyAllowed = true;
  bool headSent = false;
  Framing framing = Framing::None;
  int64_t contentLength = -1;  // declared or computed; -1 when unknown
  int64_t written = 0;          // body bytes the handler gave
  std::string& buf;
  std::string& headText;
  bool closeAfter = false;
  Error writeErr;  // the first failed write; later writes report it
};

}  // namespace tolvane::http
