#include "internal/access/scope.h"

namespace tolvane::access {

namespace {

// The class of the artifact id pattern ^[A-Za-z0-9_@-]{1,128}$: a pattern
// with another character could never match an id, so it is refused as the
// typing error it most likely is.
constexpr size_t maxIDLength = 128;

bool isIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '-';
}

bool allIDChars(std::string_view s) {
  for (char c : s) {
    if (!isIDChar(c)) return false;
  }
  return true;
}

}  // namespace

bool Scope::Allows(Access want, std::string_view id) const {
  if (want != access) return false;
  if (wildcard) return id.substr(0, text.size()) == text;
  return id == text;
}

std::optional<Scope> ParseScope(std::string_view text) {
  Scope scope;
  if (text.starts_with("read:")) {
    scope.access = Access::Read;
    text.remove_prefix(5);
  } else if (text.starts_with("write:")) {
    scope.access = Access::Write;
    text.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  if (text == "*") {
    scope.wildcard = true;
    return scope;
  }
  if (text.ends_with('*')) {
    scope.wildcard = true;
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > maxIDLength || !allIDChars(text)) return std::nullopt;
  scope.text = std::string(text);
  return scope;
}

}  // namespace tolvane::access
