/*
 * Byte-level helpers over string_view with no locale involved. TrimSpace and CommaList hand back
 * views into the caller's text rather than copies, and ParseDecimal writes out only after every
 * digit has passed the overflow check.
 */
#include "internal/text/text.h"

#include <limits>

namespace tolvane::text {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    int d = c - '0';
    // Tests before multiplying so v*10+d never overflows: with v = 922337203685477580, d = 7
    // passes and gives the int64 maximum, while d = 8 fails because (max - 8) / 10 is one less
    // than v.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool CommaList::Next(std::string_view& element) {
  if (done) return false;
  size_t comma = rest.find(',');
  // With no comma, substr takes all of rest; a trailing comma leaves rest empty with done still
  // false, so one last empty element follows.
  element = TrimSpace(rest.substr(0, comma));
  if (comma == std::string_view::npos) {
    done = true;
  } else {
    rest.remove_prefix(comma + 1);
  }
  return true;
}

std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(UpperHexDigits[c >> 4]);
      out.push_back(UpperHexDigits[c & 15]);
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tolvane::text
