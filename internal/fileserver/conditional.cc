// If-Match, If-None-Match and If-Range against missing validators. Entity
// tags are scanned only to find "*" among them; none can match.
// Pure functions; safe for concurrent use.
#include "internal/fileserver/conditional.h"

#include <string>
#include <string_view>

#include "internal/text/text.h"

namespace tolvane::fileserver {

namespace {

enum class ListResult {
  none,      // header absent or empty
  any,       // "*" found
  tagsOnly,  // only entity tags (or a malformed element ended the scan)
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
// lines of name.
ListResult scanTagList(const http::Request& r, std::string_view name) {
  std::string value;
  for (const auto& v : r.header.Values(name)) {
    if (!value.empty()) value += ',';
    value += v;
  }
  std::string_view s = value;
  bool anyElement = false;
  while (true) {
    while (!s.empty() && (text::IsSpace(s.front()) || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    anyElement = true;
    if (s.front() == '*') return ListResult::any;
    size_t n = scanEntityTag(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return anyElement ? ListResult::tagsOnly : ListResult::none;
}

}  // namespace

Precondition CheckPreconditions(const http::Request& r) {
  if (scanTagList(r, "If-Match") == ListResult::tagsOnly) {
    return Precondition::PreconditionFailed;
  }
  if (scanTagList(r, "If-None-Match") == ListResult::any) {
    bool safe = r.method == "GET" || r.method == "HEAD";
    return safe ? Precondition::NotModified : Precondition::PreconditionFailed;
  }
  return Precondition::Proceed;
}

bool RangeAllowed(const http::Request& r) { return r.header.Get("If-Range").empty(); }

}  // namespace tolvane::fileserver
