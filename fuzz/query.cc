// Query decoding under random input, against a reading of the rules written
// here and a round trip: the decoded values, escaped again byte by byte and
// joined, decode to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/query.h"

namespace {

using tolvane::http::QueryValues;

[[noreturn]] void violated(const char* what, std::string_view in) {
  std::fprintf(stderr, "invariant violated: %s\ninput: %.*s\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" is a byte, "+" a space in form mode; false on a bad escape.
bool unescape(std::string_view in, bool form, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size() || hexValue(in[i + 1]) < 0 || hexValue(in[i + 2]) < 0) return false;
      out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else if (form && in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

QueryValues expected(std::string_view raw) {
  QueryValues out;
  size_t pieces = 1;
  for (char c : raw) pieces += c == '&';
  if (pieces > 10000) return out;
  while (true) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    if (!piece.empty() && piece.find(';') == std::string_view::npos) {
      size_t eq = piece.find('=');
      std::string name, value;
      bool ok = unescape(piece.substr(0, eq), true, name);
      if (eq != std::string_view::npos) ok = ok && unescape(piece.substr(eq + 1), true, value);
      if (ok) out[name].push_back(value);
    }
    if (amp == std::string_view::npos) return out;
    raw.remove_prefix(amp + 1);
  }
}

std::string escapeAll(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  for (bool form : {false, true}) {
    std::string got, want;
    bool ok = tolvane::http::Unescape(in, form, got);
    if (ok != unescape(in, form, want)) violated("Unescape accepts differently", in);
    if (ok && got != want) violated("Unescape decodes differently", in);
  }

  QueryValues values = tolvane::http::ParseQuery(in);
  if (values != expected(in)) violated("ParseQuery differs from the rules", in);

  std::string again;
  for (const auto& [name, list] : values)
    for (const std::string& v : list) {
      if (!again.empty()) again += '&';
      again += escapeAll(name) + "=" + escapeAll(v);
    }
  if (tolvane::http::ParseQuery(again) != values) violated("escaped values do not decode back", in);
  return 0;
}
