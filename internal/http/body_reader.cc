// BodyReader: the handler's view of the request body.
// Used by the connection's thread only.
#include "internal/http/body_reader.h"

namespace tolvane::http {

BodyReader::BodyReader(Socket& socket, RequestParser& parser) : socket(socket), parser(parser) {}

bool BodyReader::AwaitingContinue() const {
  return parser.head().expectContinue && !continueSent && !parser.BodyDone();
}

io::ReadResult BodyReader::Read(char* buf, size_t len) {
  if (readErr) return {0, readErr};
  if (parser.BodyDone()) return {0, Error()};
  if (AwaitingContinue() && !finalStarted) {
    // The client holds the body back until it hears it is wanted.
    continueSent = true;
    if (Error err = socket.Write({"HTTP/1.1 100 Continue\r\n\r\n"})) {
      readErr = err;
      return {0, readErr};
    }
  }
  io::ReadResult r = parser.ReadBody(socket, buf, len);
  if (r.err) readErr = r.err;
  return r;
}

bool BodyReader::Drain(size_t limit) {
  if (parser.BodyDone()) return true;
  if (readErr || AwaitingContinue()) return false;
  if (auto left = parser.BodyRemaining(); left && *left > limit) return false;
  char scratch[16 * 1024];
  size_t total = 0;
  while (total <= limit) {
    io::ReadResult r = parser.ReadBody(socket, scratch, sizeof scratch);
    if (r.err) {
      readErr = r.err;
      return false;
    }
    if (r.value == 0) return true;
    total += r.value;
  }
  return false;
}

}  // namespace tolvane::http
