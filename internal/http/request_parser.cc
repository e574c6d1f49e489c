// RequestParser over Beast's basic_parser: the callbacks copy the head into
// a RequestHead and body bytes straight into the caller's buffer.
// Used by the connection's thread only.
#include "internal/http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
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

#include "internal/text/text.h"

namespace tolvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;
using beast::string_view;

struct RequestParser::Impl : bhttp::basic_parser<true> {
  explicit Impl(RequestHead& h) : head(h) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  RequestHead& head;
  std::vector<std::string> content_lengths;
  std::vector<std::string> transfer_encodings;
  bool head_done = false;

  // Where body bytes go during one put().
  char* out = nullptr;
  size_t out_len = 0;
  size_t out_used = 0;

  size_t take(string_view body) {
    size_t n = std::min(body.size(), out_len - out_used);
    if (n > 0) std::memcpy(out + out_used, body.data(), n);
    out_used += n;
    return n;
  }

  void on_request_impl(bhttp::verb, string_view method, string_view target, int version, error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.proto_major = version / 10;
    head.proto_minor = version % 10;
  }

  void on_response_impl(int, string_view, int, error_code& ec) override { ec = bhttp::error::bad_method; }

  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) override {
    // Fields after the body are trailers; they are not part of the head.
    if (head_done) return;
    head.header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    if (f == bhttp::field::content_length) content_lengths.emplace_back(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding) transfer_encodings.emplace_back(value.data(), value.size());
  }

  // Beast refuses some ambiguous framings itself (differing Content-Length
  // values, chunked next to Content-Length); the rest are refused here, from
  // the raw fields, whatever their order.
  void on_header_impl(error_code& ec) override {
    head_done = true;
    if (!transfer_encodings.empty()) {
      if (!content_lengths.empty() || transfer_encodings.size() != 1 ||
          !text::EqualFold(transfer_encodings[0], "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    }
    for (const std::string& v : content_lengths) {
      // A list ("5, 5") is refused too: one plain number per field.
      if (!text::AllDigits(v) || v != content_lengths.front()) {
        ec = bhttp::error::bad_content_length;
        return;
      }
    }
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>(head_)) {}
RequestParser::~RequestParser() = default;

RequestParser::HeadStatus RequestParser::ReadHead(Socket& socket) {
  size_t consumed = 0;  // head bytes Beast has taken so far
  for (;;) {
    std::string_view in = socket.buffered();
    size_t give = std::min(in.size(), kMaxHeadBytes - consumed);
    if (give > 0) {
      error_code ec;
      size_t n = impl_->put(boost::asio::const_buffer(in.data(), give), ec);
      socket.Consume(n);
      consumed += n;
      if (!ec && impl_->is_header_done()) {
        head_.keep_alive = impl_->keep_alive();
        head_.has_body = impl_->is_done() ? false : true;
        head_.expect_continue = head_.has_body && (head_.proto_major > 1 || head_.proto_minor >= 1) &&
                                text::EqualFold(head_.header.Get("Expect"), "100-continue");
        return HeadStatus::Ok;
      }
      if (ec == bhttp::error::header_limit) return HeadStatus::TooLarge;
      if (ec && ec != bhttp::error::need_more) {
        error_ = ec.message();
        return HeadStatus::BadRequest;
      }
      // Beast waits for more; everything it may see of the head is here.
      if (consumed + (give - n) >= kMaxHeadBytes) return HeadStatus::TooLarge;
      if (!ec && n > 0) continue;
    }
    io::ReadResult r = socket.Fill();
    if (r.err || r.n == 0) return HeadStatus::Closed;
  }
}

io::ReadResult RequestParser::ReadBody(Socket& socket, char* buf, size_t len) {
  if (len == 0 || impl_->is_done()) return {0, Error()};
  for (;;) {
    std::string_view in = socket.buffered();
    if (!in.empty()) {
      impl_->out = buf;
      impl_->out_len = len;
      impl_->out_used = 0;
      error_code ec;
      size_t n = impl_->put(boost::asio::const_buffer(in.data(), in.size()), ec);
      socket.Consume(n);
      size_t got = impl_->out_used;
      impl_->out = nullptr;
      impl_->out_len = impl_->out_used = 0;
      if (ec && ec != bhttp::error::need_more) {
        malformed_ = true;
        return {0, NewError("http: malformed request body: " + ec.message())};
      }
      if (got > 0) return {got, Error()};
      if (impl_->is_done()) return {0, Error()};
      if (!ec && n > 0) continue;  // framing only (a chunk header); go on
    }
    io::ReadResult r = socket.Fill();
    if (r.err) return {0, r.err};
    if (r.n == 0) return {0, NewError("unexpected EOF")};
  }
}

bool RequestParser::body_done() const { return impl_->is_done(); }

std::optional<uint64_t> RequestParser::body_remaining() const {
  auto n = impl_->content_length_remaining();
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace tolvane::http
