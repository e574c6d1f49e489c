// Response: framing and sending of one response. Used by the connection's
// thread only.
#include "internal/http/response.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "internal/http/date.h"
#include "internal/http/status_text.h"
#include "internal/text/text.h"

namespace tolvane::http {

const Error ErrBodyNotAllowed = NewError("http: request method or response status code does not allow body");
const Error ErrContentLength = NewError("http: wrote more than the declared Content-Length");

namespace {

constexpr size_t bufferSize = 2048;
// Files up to this size go out with their head in one write (sendSmall).
constexpr int64_t smallFileBytes = 16 * 1024;
// An unread request body up to this size is read and dropped to keep the
// connection; a larger one closes it.
constexpr size_t drainLimit = 256 * 1024;

bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    text::CommaList list(v);
    for (std::string_view t; list.Next(t);) {
      if (text::EqualFold(t, token)) return true;
    }
  }
  return false;
}

// A declared length of at most 18 digits, which no body reaches.
bool parseLength(std::string_view s, int64_t& out) { return s.size() <= 18 && text::ParseDecimal(s, out); }

void appendNumber(std::string& out, int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  appendNumber(out, status);
  out += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    appendNumber(out, status);
  } else {
    out += text;
  }
  out += "\r\n";
}

std::string statusLine(int status) {
  std::string out;
  appendStatusLine(out, status);
  return out;
}

// The Date field changes once a second; each thread keeps the last one.
const std::string& currentDate() {
  thread_local std::string text;
  thread_local std::time_t second = -1;
  auto now = std::chrono::system_clock::now();
  std::time_t s = std::chrono::system_clock::to_time_t(now);
  if (s != second) {
    text = FormatHTTPDate(now);
    second = s;
  }
  return text;
}

// Header lines; a CR or LF inside a value would end the field early and
// let a value forge further fields, so they become spaces.
void appendFields(std::string& out, const Header& h) {
  for (const Header::Field& f : h.fields()) {
    for (const std::string& v : f.values) {
      out += f.name;
      out += ": ";
      size_t at = out.size();
      out += v;
      if (v.find('\r') != std::string::npos || v.find('\n') != std::string::npos) {
        std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                        [](char c) { return c == '\r' || c == '\n'; }, ' ');
      }
      out += "\r\n";
    }
  }
}

}  // namespace

void Refuse(Socket& socket, std::string_view status, bool withBody) {
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(status.size()) + "\r\n\r\n";
  if (withBody) out += status;
  socket.Write({out});
}

Response::Response(Socket& socket, const Request& request, BodyReader& body, Buffers& buffers, bool keepAlive,
                   std::function<bool()> shuttingDown)
    : socket(socket),
      request(request),
      body(body),
      shuttingDown(std::move(shuttingDown)),
      keepAlive(keepAlive),
      isHead(request.method == "HEAD"),
      header_(buffers.handler),
      sent(buffers.sent),
      buf(buffers.body),
      headText(buffers.head) {
  header_.Clear();
  sent.Clear();
  buf.clear();
}

void Response::WriteHeader(int status) {
  if (statusCode != 0) return;
  // A status line needs three digits; anything else is the handler's bug.
  if (status < 100 || status > 999) status = 500;
  if (status < 200 && status != 101) {
    writeInformational(status);
    return;
  }
  statusCode = status;
  sent = header_;
  bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (sent.Has("Content-Length")) {
    int64_t n;
    if (parseLength(sent.Get("Content-Length"), n)) {
      contentLength = n;
    } else {
      sent.Del("Content-Length");
    }
  }
  // The framing is the server's to choose.
  sent.Del("Transfer-Encoding");
}

void Response::writeInformational(int status) {
  if (writeErr || headSent) return;
  std::string out = statusLine(status);
  appendFields(out, header_);
  out += "\r\n";
  if (Error err = socket.Write({out})) writeErr = err;
}

WriteResult Response::Write(std::string_view data) {
  if (statusCode == 0) WriteHeader(200);
  if (writeErr) return {0, writeErr};
  if (!bodyAllowed) return {0, ErrBodyNotAllowed};
  if (contentLength >= 0 && written + static_cast<int64_t>(data.size()) > contentLength) {
    return {0, ErrContentLength};
  }
  written += static_cast<int64_t>(data.size());
  if (buf.size() + data.size() <= bufferSize) {
    buf.append(data);
    return {data.size(), Error()};
  }
  emit(data, false);
  if (writeErr) return {0, writeErr};
  return {data.size(), Error()};
}

void Response::Flush() {
  if (statusCode == 0) WriteHeader(200);
  if (writeErr) return;
  emit({}, false);
}

SendFileResult Response::SendFile(int fd) { return sendFile(fd, false); }

SendFileResult Response::SendFileFromStart(int fd) { return sendFile(fd, true); }

SendFileResult Response::sendFile(int fd, bool atStart) {
  if (statusCode == 0) WriteHeader(200);
  if (writeErr) return {0, writeErr};
  if (!bodyAllowed) return {0, ErrBodyNotAllowed};

  struct stat st {};
  off_t offset = atStart ? 0 : -1;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (atStart || (offset = ::lseek(fd, 0, SEEK_CUR)) >= 0);
  if (regular && !headSent && written == 0 && contentLength < 0) {
    return sendSized(fd, std::max<int64_t>(0, st.st_size - offset), -1);
  }

  // Something went out already, a length was declared or the file has no
  // size: copy it through the buffer.
  SendFileResult total;
  char chunk[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      total.err = MakeErrno(errno);
      return total;
    }
    if (n == 0) return total;
    WriteResult w = Write(std::string_view(chunk, static_cast<size_t>(n)));
    total.value += static_cast<int64_t>(w.value);
    if (w.err) {
      total.err = w.err;
      return total;
    }
  }
}

SendFileResult Response::SendWholeFile(int fd, int64_t size) {
  if (statusCode == 0) WriteHeader(200);
  if (writeErr) return {0, writeErr};
  if (!bodyAllowed) return {0, ErrBodyNotAllowed};
  if (!headSent && written == 0 && contentLength < 0) return sendSized(fd, size, 0);
  // Something went out already or a length was declared: the bytes go in
  // the response's framing as they are.
  return SendFileRange(fd, 0, size);
}

SendFileResult Response::sendSized(int fd, int64_t size, int64_t at) {
  contentLength = size;
  sent.Set("Content-Length", std::to_string(size));
  written = size;
  // HEAD: the head goes out when the handler returns, with this length.
  if (isHead) return {size, Error()};
  if (size > 0 && size <= smallFileBytes) return sendSmall(fd, size, at);
  // The head waits in the kernel for the file's first bytes, so both
  // leave in one segment.
  emit({}, false, size > 0);
  if (writeErr) return {0, writeErr};
  SendFileResult r = at < 0 ? socket.SendFile(fd, size) : socket.SendFileAt(fd, at, size);
  if (!r.err && r.value < size) r.err = NewError("unexpected EOF: the file ended before its size");
  if (r.err) {
    writeErr = r.err;
    closeAfter = true;
  }
  return {r.value, r.err};
}

// A small file is read and sent with its head in one write: a read from
// the page cache and one pass through the socket cost less than a second
// send of the head's segment by sendfile(2).
SendFileResult Response::sendSmall(int fd, int64_t size, int64_t at) {
  char body[smallFileBytes];
  const auto want = static_cast<size_t>(size);
  size_t got = 0;
  while (got < want) {
    ssize_t n = at < 0 ? ::read(fd, body + got, want - got)
                       : ::pread(fd, body + got, want - got, static_cast<off_t>(at + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // What sendfile would have said: nothing of the body went out.
      emit({}, false, false);
      writeErr = writeErr ? writeErr : MakeErrno(errno);
      closeAfter = true;
      return {0, writeErr};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  emit({body, got}, false, false);
  if (writeErr) return {0, writeErr};
  if (got < want) {
    writeErr = NewError("unexpected EOF: the file ended before its size");
    closeAfter = true;
  }
  return {static_cast<int64_t>(got), writeErr};
}

SendFileResult Response::SendFileRange(int fd, int64_t offset, int64_t length) {
  if (statusCode == 0) WriteHeader(200);
  if (writeErr) return {0, writeErr};
  if (!bodyAllowed) return {0, ErrBodyNotAllowed};
  if (length <= 0) return {0, Error()};
  if (contentLength >= 0 && written + length > contentLength) return {0, ErrContentLength};
  written += length;
  if (isHead) return {length, Error()};

  // The head and what is buffered wait in the kernel for the file's bytes.
  emit({}, false, true);
  if (writeErr) return {0, writeErr};
  if (framing == Framing::Chunked) {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%llx\r\n", static_cast<unsigned long long>(length));
    if (Error err = socket.Write({prefix}, true)) {
      writeErr = err;
      closeAfter = true;
      return {0, err};
    }
  }
  SendFileResult r = socket.SendFileAt(fd, offset, length);
  if (!r.err && r.value < length) r.err = NewError("unexpected EOF: the file ended before the range's end");
  if (!r.err && framing == Framing::Chunked) r.err = socket.Write({"\r\n"});
  if (r.err) {
    writeErr = r.err;
    closeAfter = true;
  }
  return r;
}

bool Response::Finish() {
  if (statusCode == 0) WriteHeader(200);
  // A handler that closes the connection has answered without the rest of
  // the body (a refused upload): nothing more of it is read, before the
  // answer or after.
  if (hasToken(sent.Values("Connection"), "close")) {
    closeAfter = true;
    if (!writeErr) emit({}, true);
    return false;
  }
  if (!headSent && !writeErr) {
    // A failure the handler read from its body stream was its to answer.
    const bool handlerSawFailure = body.failed();
    // Read what is left of the request before answering, so the connection
    // can carry the next request.
    if (!body.done() && !body.Drain(drainLimit)) closeAfter = true;
    // Broken framing found while draining what the handler left unread is
    // the client's error, whatever the handler answered.
    if (body.malformed() && !handlerSawFailure) {
      body.FinalResponseStarted();
      headSent = true;
      // An answer to HEAD has no body, not even a refusal's.
      Refuse(socket, "400 Bad Request", !isHead);
      return false;
    }
  }
  if (!writeErr) emit({}, true);
  // A body shorter than its declared length leaves the client waiting.
  if (framing == Framing::Length && written < contentLength) closeAfter = true;
  if (!body.done() && !body.Drain(drainLimit)) closeAfter = true;
  if (writeErr || body.failed()) closeAfter = true;
  return !closeAfter;
}

const std::string& Response::head(bool last, size_t pending) {
  body.FinalResponseStarted();
  headSent = true;

  // When the handler is done the whole body is known: up to the buffer's
  // size gets a length (HEAD only when it wrote something).
  if (last && contentLength < 0 && bodyAllowed && (!isHead || pending > 0)) {
    contentLength = static_cast<int64_t>(pending);
    sent.Set("Content-Length", std::to_string(pending));
  }
  bool http11 = request.ProtoAtLeast(1, 1);
  if (!bodyAllowed || isHead) {
    framing = Framing::None;
  } else if (contentLength >= 0) {
    framing = Framing::Length;
  } else if (http11) {
    framing = Framing::Chunked;
  } else {
    framing = Framing::UntilClose;
    closeAfter = true;
  }

  if (!keepAlive || hasToken(sent.Values("Connection"), "close") || shuttingDown()) closeAfter = true;
  // After a failed body read the rest of the request cannot be found.
  if (body.failed()) closeAfter = true;
  if (!last && body.AwaitingContinue()) {
    // The client may never send the body it announced.
    closeAfter = true;
  }

  if (closeAfter) {
    if (!hasToken(sent.Values("Connection"), "close")) {
      sent.Del("Connection");
      if (http11) sent.Set("Connection", "close");
    }
  } else if (!http11) {
    sent.Set("Connection", "keep-alive");
  }
  // No Content-Type is guessed for a handler that set none.
  if (!sent.Has("Date")) sent.Set("Date", currentDate());

  // Formatted into the connection's buffer, which keeps its capacity from
  // one response to the next.
  std::string& out = headText;
  out.clear();
  appendStatusLine(out, statusCode);
  appendFields(out, sent);
  if (framing == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

void Response::emit(std::string_view data, bool last, bool more) {
  std::string_view h;
  if (!headSent) h = head(last, buf.size() + data.size());
  std::string_view b1 = buf, b2 = data;
  if (framing == Framing::None) b1 = b2 = {};
  size_t n = b1.size() + b2.size();
  char prefix[24] = "";
  std::string_view chunkEnd, finalChunk;
  if (framing == Framing::Chunked) {
    if (n > 0) {
      std::snprintf(prefix, sizeof prefix, "%zx\r\n", n);
      chunkEnd = "\r\n";
    }
    if (last) finalChunk = "0\r\n\r\n";
  }
  Error err = socket.Write({h, prefix, b1, b2, chunkEnd, finalChunk}, more);
  buf.clear();
  if (err) {
    writeErr = err;
    closeAfter = true;
  }
}

}  // namespace tolvane::http
