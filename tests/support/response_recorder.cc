/*
 * Implements the recording writer and its test helpers. The first WriteHeader, or the first Write
 * or SendFile, fixes the status and snapshots the headers, and every later byte is appended to
 * body. MakeTestRequest splits a target into path and query and decodes the path. StringReader
 * serves a fixed string and can end early with an error.
 */
#include "tests/support/response_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/http/query.h"

namespace tolvane::testing {

void ResponseRecorder::WriteHeader(int status) {
  // Only the first status counts. A later call changes neither status_ nor the snapshot, so header
  // edits made after this show in header() but not in SentHeader().
  if (status_ != 0) return;
  status_ = status;
  sent = header_;
}

http::WriteResult ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failWrites) return {0, NewError("write: broken pipe")};
  body.append(data);
  return {data.size(), Error()};
}

http::SendFileResult ResponseRecorder::SendFile(int fd) {
  if (status_ == 0) WriteHeader(200);
  if (failWrites) return {0, NewError("write: broken pipe")};
  int64_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return {total, MakeErrno(errno)};
    if (n == 0) return {total, Error()};
    body.append(buf, static_cast<size_t>(n));
    total += n;
  }
}

namespace {
StringReader emptyBody("");
}

http::Request MakeTestRequest(const std::string& method, const std::string& target, io::Reader* body) {
  http::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.url.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.url.rawQuery = target.substr(q + 1);
  std::string decoded;
  r.url.path = http::Unescape(r.url.rawPath, false, decoded) ? decoded : r.url.rawPath;
  r.host = "localhost";
  r.remoteAddr = "127.0.0.1:40000";
  r.body = body ? body : &emptyBody;  // an empty reader never changes state
  return r;
}

io::ReadResult StringReader::Read(char* buf, size_t len) {
  size_t limit = data.size();
  // With data "hello" and failAfter 3, limit is 3: reads return "hel", and the next read returns
  // the error instead of a clean end.
  if (failAfter >= 0) limit = std::min(limit, static_cast<size_t>(failAfter));
  if (pos >= limit) {
    if (failAfter >= 0 && pos >= static_cast<size_t>(failAfter)) {
      return {0, NewError("unexpected EOF")};
    }
    return {0, Error()};
  }
  size_t n = std::min(len, limit - pos);
  std::memcpy(buf, data.data() + pos, n);
  pos += n;
  return {n, Error()};
}

}  // namespace tolvane::testing
