// The framing of one request on a connection, read with Beast's parser: the
// head (up to 1 MiB + 4 KiB), then the body piece by piece (Content-Length
// or chunked). Framings that two parsers could read differently (request
// smuggling) are refused as bad requests, and so are requests without the
// single valid Host field that HTTP/1.1 demands (HTTP/1.0 may omit it).
// One parser per connection, Reset before each request; used by the
// connection's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/http/header.h"
#include "internal/http/socket.h"
#include "internal/io/reader.h"

namespace tolvane::http {

// The largest request head accepted (request line, fields, blank line).
inline constexpr size_t MaxHeadBytes = (1 << 20) + 4096;

struct RequestHead {
  std::string method;
  std::string target;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  bool keepAlive = false;       // what the client asked for
  bool expectContinue = false;  // "Expect: 100-continue" on HTTP/1.1
  bool hasBody = false;         // a Content-Length above 0 or chunked
};

class RequestParser {
 public:
  enum class HeadStatus {
    Ok,
    Closed,      // the connection ended or failed before a whole head
    BadRequest,  // malformed or ambiguous: answer 400 and close
    TooLarge,    // the head exceeds MaxHeadBytes: answer 431 and close
  };

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Readies the parser for the next request on the connection. What the
  // last one left behind goes, except the memory of small head fields and
  // strings, which the next head reuses.
  void Reset();
  // Reads the head from socket, receiving more bytes as needed.
  HeadStatus ReadHead(Socket& socket);
  const RequestHead& head() const { return head_; }
  // Hands the head's fields to into (after ReadHead returned Ok), taking
  // what into held in exchange: head().header is not the request's any more
  // and the next Reset clears it.
  void TakeHeader(Header& into);
  // Why ReadHead refused the request (for BadRequest).
  const std::string& error() const { return error_; }

  // Reads body bytes into buf; n == 0 with no error at the body's end. A
  // connection that ends before it is "unexpected EOF". A large read with
  // nothing buffered receives into buf directly, never past the end of the
  // body or of its current chunk.
  io::ReadResult ReadBody(Socket& socket, char* buf, size_t len);
  bool BodyDone() const;
  // The body's framing was broken (a bad chunk): a client error, not a
  // connection failure.
  bool BodyMalformed() const { return malformed; }
  // Body bytes still to come when the length is known; nullopt when chunked.
  std::optional<uint64_t> BodyRemaining() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
  RequestHead head_;  // named apart from its accessor head()
  std::string error_;  // named apart from its accessor error()
  bool malformed = false;
};

}  // namespace tolvane::http
