// The character classes of structured fields, shared by the parser and the
// serialiser so that both accept exactly the same keys and tokens.
#pragma once

#include <string_view>

namespace tolvane::sfv {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAlpha(char c) { return IsLcAlpha(c) || (c >= 'A' && c <= 'Z'); }

// tchar of HTTP's token rule.
inline bool IsTchar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What may follow a key's first character.
inline bool IsKeyChar(char c) { return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == '*'; }

}  // namespace tolvane::sfv
