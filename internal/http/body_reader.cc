// BodyReader: the handler's view of the request body.
// Used by the connection's thread only.
#include "internal/http/body_reader.h"

namespace tolvane::http {

BodyReader::BodyReader(Socket& socket, RequestParser& parser) : socket_(socket), parser_(parser) {}

bool BodyReader::awaiting_continue() const {
  return parser_.head().expect_continue && !continue_sent_ && !parser_.body_done();
}

io::ReadResult BodyReader::Read(char* buf, size_t len) {
  if (err_) return {0, err_};
  if (parser_.body_done()) return {0, Error()};
  if (awaiting_continue() && !final_started_) {
    // The client holds the body back until it hears it is wanted.
    continue_sent_ = true;
    if (Error err = socket_.Write({"HTTP/1.1 100 Continue\r\n\r\n"})) {
      err_ = err;
      return {0, err_};
    }
  }
  io::ReadResult r = parser_.ReadBody(socket_, buf, len);
  if (r.err) err_ = r.err;
  return r;
}

bool BodyReader::Drain(size_t limit) {
  if (parser_.body_done()) return true;
  if (err_ || awaiting_continue()) return false;
  if (auto left = parser_.body_remaining(); left && *left > limit) return false;
  char scratch[16 * 1024];
  size_t total = 0;
  while (total <= limit) {
    io::ReadResult r = parser_.ReadBody(socket_, scratch, sizeof scratch);
    if (r.err) {
      err_ = r.err;
      return false;
    }
    if (r.n == 0) return true;
    total += r.n;
  }
  return false;
}

}  // namespace tolvane::http
