// The small text helpers that HTTP parsing, the file server and the logger
// share: digit checks, decimal parsing that refuses overflow, trimming of
// optional white space, comma-separated lists, hex digits, percent-escaping
// and ASCII case-insensitive comparison. Pure functions and constants; safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::text {

inline constexpr std::string_view UpperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view LowerHexDigits = "0123456789abcdef";

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// HTTP's optional white space: space and horizontal tab.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// True for a non-empty run of decimal digits.
bool AllDigits(std::string_view s);

// A non-empty run of decimal digits whose value fits in int64_t; out is left
// alone on failure.
bool ParseDecimal(std::string_view s, int64_t& out);

// The value of a hex digit of either case, -1 for any other byte.
int HexValue(char c);

// s without the spaces and tabs at either end.
std::string_view TrimSpace(std::string_view s);

// The elements of a comma-separated list, trimmed, one per Next, empty ones
// included: "a, ,b" gives "a", "", "b", and "" gives none. The text must
// outlive the list.
class CommaList {
 public:
  explicit CommaList(std::string_view s) : rest(s), done(s.empty()) {}
  // Puts the next element in element; false when there is none left.
  bool Next(std::string_view& element);

 private:
  std::string_view rest;
  bool done;
};

// s with every byte for which keep is false written as "%XX" (upper-case
// hex).
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char));

// a and b are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace tolvane::text
