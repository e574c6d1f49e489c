// RequestParser over Beast's basic_parser: the callbacks copy the head into
// a RequestHead and body bytes straight into the caller's buffer, or, for a
// large read with nothing buffered, the body is received there to begin with.
// Used by the connection's thread only.
#include "internal/http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

// GCC 12 misreads boost::optional's storage inside Beast's parser as
// maybe-uninitialized when sanitizers change the inlining; Clang has no such
// warning to silence.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

#include "internal/http/host.h"
#include "internal/text/text.h"

namespace tolvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
using beast::string_view;

namespace {

// A request line as Beast accepts it ends in " HTTP/d.d" CRLF; line is the
// text before its LF.
bool endsWithVersion(std::string_view line) {
  if (!line.ends_with('\r')) return false;
  line.remove_suffix(1);
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 9);
  return v.starts_with(" HTTP/") && text::IsDigit(v[6]) && v[7] == '.' && text::IsDigit(v[8]);
}

// The framing fields of one head as sent, kept apart from the parser so that
// their vectors outlive it and serve the next request too.
struct framingFields {
  std::vector<std::string> contentLengths;
  std::vector<std::string> transferEncodings;
};

// Strings of the last request that the next one may reuse; a long one (a
// target of a megabyte) is not kept.
constexpr size_t keptStringBytes = 1024;

void clearKeepingSmall(std::string& s) {
  if (s.capacity() > keptStringBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// The same for the list of one framing field, which a head may repeat.
void clearKeepingSmall(std::vector<std::string>& v) {
  if (v.capacity() > 4) {
    std::vector<std::string>().swap(v);
  } else {
    v.clear();
  }
}

// One request's parse; Beast's parser has no reset, so each request gets
// a new one.
struct beastParser : bhttp::basic_parser<true> {
  beastParser(RequestHead& h, framingFields& f)
      : head(h), contentLengths(f.contentLengths), transferEncodings(f.transferEncodings) {
    header_limit(static_cast<std::uint32_t>(MaxHeadBytes));
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  RequestHead& head;
  std::vector<std::string>& contentLengths;
  std::vector<std::string>& transferEncodings;
  int hostFields = 0;
  bool startLineDone = false;
  bool headDone = false;
  // Bytes at the start of the head searched for the request line's end.
  size_t lineScanned = 0;

  // Where body bytes go during one put().
  char* out = nullptr;
  size_t outLen = 0;
  size_t outUsed = 0;

  // Bytes of the current chunk still to come; 0 between chunks.
  std::uint64_t chunkLeft = 0;

  size_t take(string_view body) {
    size_t n = std::min(body.size(), outLen - outUsed);
    // Bytes received in place are where they belong already.
    if (n > 0 && body.data() != out + outUsed) std::memcpy(out + outUsed, body.data(), n);
    outUsed += n;
    return n;
  }

  // Beast judges the version only once eight bytes follow the target, so a
  // request line that ends early ("GET / " CRLF CRLF) would wait for bytes
  // that never come. seen is the head from its first byte; the search goes
  // on where the last one stopped.
  bool lineEndedWithoutVersion(std::string_view seen) {
    if (startLineDone) return false;
    size_t eol = seen.find('\n', lineScanned);
    if (eol == std::string_view::npos) {
      lineScanned = seen.size();
      return false;
    }
    return !endsWithVersion(seen.substr(0, eol));
  }

  void on_request_impl(bhttp::verb, string_view method, string_view target, int version, error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.protoMajor = version / 10;
    head.protoMinor = version % 10;
    startLineDone = true;
  }

  void on_response_impl(int, string_view, int, error_code& ec) override { ec = bhttp::error::bad_method; }

  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) override {
    // Fields after the body are trailers; they are not part of the head.
    if (headDone) return;
    head.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    if (f == bhttp::field::content_length) contentLengths.emplace_back(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding) transferEncodings.emplace_back(value.data(), value.size());
    if (f == bhttp::field::host) ++hostFields;
  }

  // Beast refuses some ambiguous framings itself (differing Content-Length
  // values, chunked next to Content-Length); the rest are refused here, from
  // the raw fields, whatever their order.
  void on_header_impl(error_code& ec) override {
    headDone = true;
    if (!transferEncodings.empty()) {
      if (!contentLengths.empty() || transferEncodings.size() != 1 ||
          !text::EqualFold(transferEncodings[0], "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    }
    for (const std::string& v : contentLengths) {
      // A list ("5, 5") is refused too: one plain number per field.
      if (!text::AllDigits(v) || v != contentLengths.front()) {
        ec = bhttp::error::bad_content_length;
        return;
      }
    }
    // One Host field at most, required from HTTP/1.1 on, and host[:port].
    bool http11 = head.protoMajor > 1 || head.protoMinor >= 1;
    if (hostFields > 1 || (hostFields == 0 && http11) ||
        (hostFields == 1 && !ValidHostValue(head.header.Get("Host")))) {
      ec = bhttp::error::bad_value;
    }
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code&) override { chunkLeft = size; }
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code&) override {
    size_t n = take(body);
    chunkLeft = remain - n;
    return n;
  }
  void on_finish_impl(error_code&) override {}
};

// Fewer body bytes than this go through the socket's buffer, which may
// bring what follows the body in the same read.
constexpr size_t inPlaceMin = 16 * 1024;

// How many body bytes a read of len may receive straight into the caller's
// buffer: up to the end of the body or of the current chunk, so that no
// framing and no byte of the next request lands there; 0 when too few.
size_t inPlaceBytes(const beastParser& p, size_t len) {
  boost::optional<std::uint64_t> bodyLeft = p.content_length_remaining();
  std::uint64_t left = bodyLeft ? *bodyLeft : p.chunkLeft;
  size_t n = static_cast<size_t>(std::min<std::uint64_t>(len, left));
  return n >= inPlaceMin ? n : 0;
}

// Receives up to want body bytes (from inPlaceBytes) into buf and passes
// them through the parser where they lie.
io::ReadResult readInPlace(beastParser& p, Socket& socket, char* buf, size_t want) {
  io::ReadResult r = socket.ReceiveInto(buf, want);
  if (r.err) return {0, r.err};
  if (r.value == 0) return {0, NewError("unexpected EOF")};
  p.out = buf;
  p.outLen = r.value;
  p.outUsed = 0;
  error_code ec;
  size_t n = p.put(boost::asio::const_buffer(buf, r.value), ec);
  size_t got = p.outUsed;
  p.out = nullptr;
  p.outLen = p.outUsed = 0;
  // Every byte lies within the body, so the parser takes them all as body.
  if (ec || n != r.value || got != r.value) return {0, NewError("http: body bytes received in place not taken")};
  return {got, Error()};
}

}  // namespace

struct RequestParser::Impl {
  framingFields framing;
  std::optional<beastParser> parser;
};

RequestParser::RequestParser() : impl(std::make_unique<Impl>()) { impl->parser.emplace(head_, impl->framing); }
RequestParser::~RequestParser() = default;

void RequestParser::Reset() {
  clearKeepingSmall(head_.method);
  clearKeepingSmall(head_.target);
  head_.protoMajor = head_.protoMinor = 1;
  head_.header.Clear();
  head_.keepAlive = head_.expectContinue = head_.hasBody = false;
  error_.clear();
  malformed = false;
  clearKeepingSmall(impl->framing.contentLengths);
  clearKeepingSmall(impl->framing.transferEncodings);
  impl->parser.emplace(head_, impl->framing);
}

RequestParser::HeadStatus RequestParser::ReadHead(Socket& socket) {
  size_t consumed = 0;  // head bytes Beast has taken so far
  for (;;) {
    std::string_view in = socket.buffered();
    size_t give = std::min(in.size(), MaxHeadBytes - consumed);
    if (give > 0) {
      error_code ec;
      size_t n = impl->parser->put(boost::asio::const_buffer(in.data(), give), ec);
      bool lineBroken = impl->parser->lineEndedWithoutVersion(in.substr(0, give));
      socket.Consume(n);
      consumed += n;
      if (!ec && impl->parser->is_header_done()) {
        head_.keepAlive = impl->parser->keep_alive();
        head_.hasBody = impl->parser->is_done() ? false : true;
        head_.expectContinue = head_.hasBody && (head_.protoMajor > 1 || head_.protoMinor >= 1) &&
                                text::EqualFold(head_.header.Get("Expect"), "100-continue");
        return HeadStatus::Ok;
      }
      if (ec == bhttp::error::header_limit) return HeadStatus::TooLarge;
      if (ec && ec != bhttp::error::need_more) {
        error_ = ec.message();
        return HeadStatus::BadRequest;
      }
      if (lineBroken) {
        error_ = "malformed request line";
        return HeadStatus::BadRequest;
      }
      // Beast waits for more; everything it may see of the head is here.
      if (consumed + (give - n) >= MaxHeadBytes) return HeadStatus::TooLarge;
      if (!ec && n > 0) continue;
    }
    io::ReadResult r = socket.Fill();
    if (r.err || r.value == 0) return HeadStatus::Closed;
  }
}

io::ReadResult RequestParser::ReadBody(Socket& socket, char* buf, size_t len) {
  if (len == 0 || impl->parser->is_done()) return {0, Error()};
  for (;;) {
    std::string_view in = socket.buffered();
    if (!in.empty()) {
      impl->parser->out = buf;
      impl->parser->outLen = len;
      impl->parser->outUsed = 0;
      error_code ec;
      size_t n = impl->parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
      socket.Consume(n);
      size_t got = impl->parser->outUsed;
      impl->parser->out = nullptr;
      impl->parser->outLen = impl->parser->outUsed = 0;
      if (ec && ec != bhttp::error::need_more) {
        malformed = true;
        return {0, NewError("http: malformed request body: " + ec.message())};
      }
      if (got > 0) return {got, Error()};
      if (impl->parser->is_done()) return {0, Error()};
      if (!ec && n > 0) continue;  // framing only (a chunk header); go on
    }
    if (socket.buffered().empty()) {
      if (size_t want = inPlaceBytes(*impl->parser, len)) return readInPlace(*impl->parser, socket, buf, want);
    }
    io::ReadResult r = socket.Fill();
    if (r.err) return {0, r.err};
    if (r.value == 0) return {0, NewError("unexpected EOF")};
  }
}

void RequestParser::TakeHeader(Header& into) { std::swap(into, head_.header); }

bool RequestParser::BodyDone() const { return impl->parser->is_done(); }

std::optional<uint64_t> RequestParser::BodyRemaining() const {
  auto n = impl->parser->content_length_remaining();
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace tolvane::http
