// The request body as the handler's stream. The first read sends
// "100 Continue" when the client asked for it and no final response has
// started; the first failure sticks. Used by the connection's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/http/request_parser.h"
#include "internal/http/socket.h"
#include "internal/io/reader.h"

namespace tolvane::http {

class BodyReader : public io::Reader {
 public:
  BodyReader(Socket& socket, RequestParser& parser);

  io::ReadResult Read(char* buf, size_t len) override;
  std::optional<uint64_t> Remaining() const override { return parser.BodyRemaining(); }

  // The final response head is going out; "100 Continue" may no longer be sent.
  void FinalResponseStarted() { finalStarted = true; }
  // The body was read to its end (always true for a request without one).
  bool done() const { return parser.BodyDone(); }
  // The client waits for "100 Continue" that never went out, so it may
  // never send the body.
  bool AwaitingContinue() const;
  // Reading failed (client gone, broken framing).
  bool failed() const { return !readErr.ok(); }
  // The client broke the body's framing.
  bool malformed() const { return parser.BodyMalformed(); }

  // Discards the rest of the body when at most limit bytes are left; true
  // when the body then ended cleanly.
  bool Drain(size_t limit);

 private:
  Socket& socket;
  RequestParser& parser;
  bool continueSent = false;
  bool finalStarted = false;
  Error readErr;
};

}  // namespace tolvane::http
