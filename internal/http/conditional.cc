// If-Match, If-None-Match and If-Range against an optional strong entity
// tag. A list is scanned up to "*" or a malformed element.
// Pure functions; safe for concurrent use.
#include "internal/http/conditional.h"

#include <string>

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

struct tagList {
  bool any = false;          // "*" found
  bool tags = false;         // some element before the scan ended
  bool strongMatch = false;  // a strong tag equal to the representation's
  bool weakMatch = false;    // a tag, weak or strong, with the same opaque part
};

// Length of the entity tag at the front of s ([W/]"..."), 0 when there is
// none.
size_t scanEntityTag(std::string_view s) {
  size_t i = 0;
  if (s.starts_with("W/")) i = 2;
  if (i >= s.size() || s[i] != '"') return 0;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c != 0x21 && (c < 0x23 || c > 0x7E) && c < 0x80) return 0;
  }
  return 0;
}

// Reads a comma-separated list of entity tags or "*", joining all field
// lines of name, and compares each tag with etag (never equal when empty).
tagList scanTagList(const Request& r, std::string_view name, std::string_view etag) {
  std::string value;
  for (const auto& v : r.header.Values(name)) {
    if (!value.empty()) value += ',';
    value += v;
  }
  tagList out;
  std::string_view s = value;
  while (true) {
    while (!s.empty() && (text::IsSpace(s.front()) || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    out.tags = true;
    if (s.front() == '*') {
      out.any = true;
      break;
    }
    size_t n = scanEntityTag(s);
    if (n == 0) break;
    std::string_view tag = s.substr(0, n);
    bool weak = tag.starts_with("W/");
    if (!etag.empty()) {
      if (!weak && tag == etag) out.strongMatch = true;
      if ((weak ? tag.substr(2) : tag) == etag) out.weakMatch = true;
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

Precondition CheckPreconditions(const Request& r, std::string_view etag) {
  tagList match = scanTagList(r, "If-Match", etag);
  if (match.tags && !match.any && !match.strongMatch) return Precondition::PreconditionFailed;
  tagList noneMatch = scanTagList(r, "If-None-Match", etag);
  if (noneMatch.any || noneMatch.weakMatch) {
    bool safe = r.method == "GET" || r.method == "HEAD";
    return safe ? Precondition::NotModified : Precondition::PreconditionFailed;
  }
  return Precondition::Proceed;
}

bool RangeAllowed(const Request& r, std::string_view etag) {
  std::string_view value = r.header.Get("If-Range");
  if (value.empty()) return true;
  value = text::TrimSpace(value);
  return !etag.empty() && value == etag && scanEntityTag(value) == value.size();
}

}  // namespace tolvane::http
