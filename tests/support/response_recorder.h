// An in-memory ResponseWriter for handler unit tests: records the status,
// the headers as they were when the status went out, and the body.
#pragma once

#include <string>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace tolvane::testing {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override;
  http::WriteResult Write(std::string_view data) override;
  void Flush() override { flushed = true; }
  http::SendFileResult SendFile(int fd) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  bool WroteHeader() const { return status_ != 0; }
  // Headers as sent with the status (the live map before that).
  const http::Header& SentHeader() const { return status_ ? sent : header_; }
  std::string body;
  bool flushed = false;
  // Set to make Write and SendFile fail, as with a client that went away.
  bool failWrites = false;

 private:
  int status_ = 0;  // named apart from its accessor status()
  http::Header header_;  // named apart from its accessor header()
  http::Header sent;
};

// A request with method and target ("/a/b?x=1"): path decoded, raw path and
// query split from the target, and an empty body unless one is given.
http::Request MakeTestRequest(const std::string& method, const std::string& target,
                              io::Reader* body = nullptr);

// A Reader over a fixed string, optionally failing after `failAfter` bytes.
class StringReader : public io::Reader {
 public:
  explicit StringReader(std::string data, long failAfter = -1)
      : data(std::move(data)), failAfter(failAfter) {}
  io::ReadResult Read(char* buf, size_t len) override;
  size_t consumed() const { return pos; }

 private:
  std::string data;
  size_t pos = 0;
  long failAfter;
};

}  // namespace tolvane::testing
