// URL::EscapedPath: the path in the form it travels in. No shared state.
#include "internal/http/request.h"

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

// Bytes a path may carry unescaped: the unreserved characters, "/" and the
// sub-delimiters that have no meaning inside a path segment.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string URL::EscapedPath() const {
  if (!rawPath.empty()) return rawPath;
  return text::PercentEscape(path, keepInPath);
}

}  // namespace tolvane::http
