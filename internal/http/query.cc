// Query-string and percent decoding. Pure functions; safe for concurrent use.
#include "internal/http/query.h"

#include <algorithm>

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

// A query with more pieces than this is read as having none, which bounds
// the work one request can cause.
constexpr size_t maxQueryPieces = 10000;

bool tooManyPieces(std::string_view rawQuery) {
  return static_cast<size_t>(std::count(rawQuery.begin(), rawQuery.end(), '&')) + 1 > maxQueryPieces;
}

// Calls each(rawName, rawValue) for every piece ParseQuery decodes (before
// decoding), in order.
template <class Each>
void forEachPiece(std::string_view rawQuery, Each each) {
  while (true) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    if (!piece.empty() && piece.find(';') == std::string_view::npos) {
      size_t eq = piece.find('=');
      std::string_view rawName = piece.substr(0, eq);
      std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      each(rawName, rawValue);
    }
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
}

// Decodes in with form rules one byte at a time, passing each byte to out;
// false when an escape is malformed (out may have seen a part by then).
template <class Out>
bool decodeForm(std::string_view in, Out out) {
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = text::HexValue(in[i + 1]), lo = text::HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!out(c)) return false;
  }
  return true;
}

// raw decodes (form rules) to exactly want.
bool decodesTo(std::string_view raw, std::string_view want) {
  size_t at = 0;
  bool ok = decodeForm(raw, [&](char c) { return at < want.size() && want[at++] == c; });
  return ok && at == want.size();
}

bool decodes(std::string_view raw) {
  return decodeForm(raw, [](char) { return true; });
}

}  // namespace

bool Unescape(std::string_view in, bool form, std::string& out) {
  // Most text has nothing to decode: it goes into out's own memory.
  if (in.find('%') == std::string_view::npos && (!form || in.find('+') == std::string_view::npos)) {
    out.assign(in);
    return true;
  }
  std::string decoded;
  decoded.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && form) {
      decoded.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = text::HexValue(in[i + 1]), lo = text::HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  out = std::move(decoded);
  return true;
}

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  if (tooManyPieces(rawQuery)) return values;
  std::string name, value;
  forEachPiece(rawQuery, [&](std::string_view rawName, std::string_view rawValue) {
    if (Unescape(rawName, true, name) && Unescape(rawValue, true, value)) values[name].push_back(value);
  });
  return values;
}

size_t FindQueryValues(std::string_view rawQuery, std::string_view name, std::string& first) {
  if (tooManyPieces(rawQuery)) return 0;
  size_t count = 0;
  forEachPiece(rawQuery, [&](std::string_view rawName, std::string_view rawValue) {
    if (!decodesTo(rawName, name)) return;
    if (count == 0 ? Unescape(rawValue, true, first) : decodes(rawValue)) ++count;
  });
  return count;
}

}  // namespace tolvane::http
