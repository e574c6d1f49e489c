// Router dispatch, URL path cleaning and the redirect answer. The route
// table is written only during registration; dispatch reads it.
#include "internal/http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "internal/http/plain_error.h"
#include "internal/http/query.h"
#include "internal/text/text.h"

namespace tolvane::http {

namespace {

[[noreturn]] void badPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "router: pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

// The elements of a path that starts with "/", split at every "/"; "/a/"
// gives "a" and "".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The request path as decoded segments, written into out's strings so that
// a vector reused from request to request keeps their memory. Segments are
// decoded one by one so that an encoded "/" stays inside its segment and
// never acts as a separator. A path that is not rooted (CONNECT's) gives
// none, which no route covers.
void requestSegments(std::string_view escaped, std::vector<std::string>& out) {
  size_t n = 0;
  if (escaped.starts_with('/')) {
    std::string_view rest = escaped.substr(1);
    for (;;) {
      size_t slash = rest.find('/');
      std::string_view raw = rest.substr(0, slash);
      if (n == out.size()) out.emplace_back();
      if (!Unescape(raw, false, out[n])) out[n].assign(raw);
      ++n;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  out.resize(n);
}

// What the connection's thread keeps of the segments vector between
// requests: a path of very many or very long segments leaves nothing.
void releaseIfLarge(std::vector<std::string>& segments) {
  constexpr size_t keptSegments = 16, keptBytes = 256;
  bool large = segments.capacity() > keptSegments;
  for (const std::string& s : segments) large = large || s.capacity() > keptBytes;
  if (large) std::vector<std::string>().swap(segments);
}

// A path that CleanURLPath leaves as it is: rooted, with no empty, "." or
// ".." element (a final "/" is no empty element).
bool isCleanPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(at, slash - at);
    if (element == "." || element == ".." || (element.empty() && slash != path.size())) return false;
    at = slash + 1;
  }
  return true;
}

std::string withQuery(std::string path, const std::string& rawQuery) {
  if (!rawQuery.empty()) {
    path += '?';
    path += rawQuery;
  }
  return path;
}

// Percent-escapes what may not appear in a header value as is: bytes
// outside ASCII, controls and space (a CR or LF would end the field).
std::string locationValue(std::string_view target) {
  return text::PercentEscape(target, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Router::HandleFunc(std::string_view pattern, Handler handler) {
  size_t space = pattern.find(' ');
  if (space == 0 || space == std::string_view::npos) badPattern(pattern, "want \"METHOD /path\"");
  std::string_view method = pattern.substr(0, space), path = pattern.substr(space + 1);
  if (!path.starts_with('/') || path.find(' ') != std::string_view::npos) {
    badPattern(pattern, "the path must start with \"/\" and hold no space");
  }
  for (const Route& route : routes) {
    if (route.method == method && route.path == path) badPattern(pattern, "registered twice");
  }
  Route route{std::string(pattern), std::string(method), std::string(path), {}, path.ends_with('/'),
              std::move(handler)};
  std::string_view base = route.prefix ? path.substr(0, path.size() - 1) : path;
  if (!base.empty()) {
    for (std::string_view segment : splitPath(base)) route.segments.emplace_back(segment);
  }
  routes.push_back(std::move(route));
}

namespace {

// A "/"-ended route covers the request when its segments lead the request's
// and at least one request segment (possibly the empty one after a final
// "/") remains; any other route only when all segments are equal.
template <typename Route>
bool covers(const Route& route, const std::vector<std::string>& segments) {
  if (!route.prefix) return segments == route.segments;
  return segments.size() > route.segments.size() &&
         std::equal(route.segments.begin(), route.segments.end(), segments.begin());
}

// The route's path is the request path itself, not an ancestor of it.
template <typename Route>
bool isExact(const Route* route, const std::vector<std::string>& segments) {
  if (route == nullptr) return false;
  if (!route->prefix) return true;
  return segments.size() == route->segments.size() + 1 && segments.back().empty();
}

}  // namespace

const Router::Route* Router::match(std::string_view method, const std::vector<std::string>& segments) const {
  auto best = [&](std::string_view m) -> const Route* {
    const Route* found = nullptr;
    for (const Route& route : routes) {
      if (route.method != m || !covers(route, segments)) continue;
      // An exact route always has more segments than a "/"-ended route
      // covering the same path, so the segment count alone ranks them.
      if (found == nullptr || route.segments.size() > found->segments.size()) found = &route;
    }
    return found;
  };
  const Route* found = best(method);
  if (found == nullptr && method == "HEAD") found = best("GET");
  return found;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.ProtoAtLeast(1, 1)) w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }

  // Views of the request's own strings where they need no change: most
  // requests copy no path.
  std::string escapedCopy, cleaned;
  std::string_view escaped = r.url.rawPath;
  if (escaped.empty()) escaped = escapedCopy = r.url.EscapedPath();
  // A CONNECT target names an authority, not a path.
  std::string_view path = escaped;
  if (r.method != "CONNECT" && !isCleanPath(escaped)) path = cleaned = CleanURLPath(escaped);
  // The thread's vector lends its memory for the matching and has it back
  // before anything is written: a write may park the request's fiber,
  // which may then go on on another thread.
  thread_local std::vector<std::string> kept;
  std::vector<std::string> segments;
  segments.swap(kept);
  auto giveBack = [&segments] {
    releaseIfLarge(segments);
    segments.swap(kept);
  };
  requestSegments(path, segments);
  const Route* route = match(r.method, segments);

  if (!isExact(route, segments) && path.starts_with('/') && !path.ends_with('/')) {
    segments.emplace_back();
    const Route* slashed = match(r.method, segments);
    if (slashed != nullptr && slashed->prefix && isExact(slashed, segments)) {
      giveBack();
      Redirect(w, r, withQuery(std::string(path) + "/", r.url.rawQuery));
      return;
    }
    segments.pop_back();
  }

  if (path != escaped) {
    giveBack();
    Redirect(w, r, withQuery(std::string(path), r.url.rawQuery));
    return;
  }

  if (route == nullptr) {
    std::set<std::string> allowed;  // ascending byte order
    for (const Route& other : routes) {
      if (!covers(other, segments)) continue;
      allowed.insert(other.method);
      if (other.method == "GET") allowed.insert("HEAD");
    }
    giveBack();
    if (allowed.empty()) {
      NotFound(w);
      return;
    }
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().Set("Allow", allow);
    PlainError(w, "Method Not Allowed", 405);
    return;
  }

  giveBack();
  r.pattern = route->pattern;
  route->handler(w, r);
}

std::string CleanURLPath(std::string_view path) {
  const bool trailing = path.ends_with('/');
  std::string out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Each kept element is "/" and a name without "/": the last "/" starts
      // the last one.
      size_t last = out.rfind('/');
      if (last != std::string::npos) out.resize(last);
      continue;
    }
    out += '/';
    out += element;
  }
  if (out.empty()) return "/";
  if (trailing) out += '/';
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view target) {
  w.header().Set("Location", locationValue(target));
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(307);
  if (get) w.Write("<a href=\"" + htmlEscape(target) + "\">Temporary Redirect</a>.\n\n");
}

}  // namespace tolvane::http
