#include "internal/http/authorization.h"

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

constexpr std::string_view bearerScheme = "Bearer";

bool isToken68Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/';
}

// token68 = 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
bool isToken68(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isToken68Char(s[i])) ++i;
  if (i == 0) return false;
  while (i < s.size() && s[i] == '=') ++i;
  return i == s.size();
}

}  // namespace

BearerCredential ParseBearer(std::span<const std::string> lines) {
  if (lines.empty()) return {};
  const BearerCredential malformed{BearerCredential::State::Malformed, {}};
  if (lines.size() != 1) return malformed;
  std::string_view value = text::TrimSpace(lines[0]);
  if (value.size() <= bearerScheme.size() || !text::EqualFold(value.substr(0, bearerScheme.size()), bearerScheme) ||
      value[bearerScheme.size()] != ' ') {
    return malformed;
  }
  value.remove_prefix(bearerScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (!isToken68(value)) return malformed;
  return {BearerCredential::State::Present, value};
}

}  // namespace tolvane::http
