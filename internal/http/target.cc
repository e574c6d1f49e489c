// ParseTarget and the path decoding it needs. No shared state.
#include "internal/http/target.h"

#include "internal/http/query.h"

namespace tolvane::http {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme:" at the start of s when s is "scheme://...", or 0.
size_t absolutePrefix(std::string_view s) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return 0;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(s[i], i == 0)) return 0;
  }
  return colon + 3;
}

}  // namespace

bool ParseTarget(std::string_view method, std::string_view target, URL& url, std::string& host) {
  // Cleared rather than replaced: a request object the connection reuses
  // keeps the memory its strings have.
  url.path.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  if (target == "*") {
    url.path = url.rawPath = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    size_t prefix = absolutePrefix(rest);
    if (prefix == 0) {
      if (method != "CONNECT") return false;
      host.assign(target);
      return true;
    }
    rest.remove_prefix(prefix);
    size_t end = rest.find_first_of("/?");
    host.assign(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) url.rawQuery.assign(rest.substr(q + 1));
  url.rawPath.assign(path);
  // "+" stays as it is in a path; only "%XX" escapes are decoded.
  return Unescape(path, false, url.path);
}

}  // namespace tolvane::http
