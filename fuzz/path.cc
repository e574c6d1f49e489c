// Path cleaning and router dispatch under random targets. The first byte
// picks the method; the rest is the request target.
// Cleaning: the result is rooted, holds no "//", "/./" or "/../" and no
// "." or ".." segment at its end, keeps a trailing "/" exactly when the
// input had one, and cleaning it again changes nothing.
// Dispatch: a handler runs only for a clean path and a route of the
// request's method (GET for HEAD); a redirect leads to a target that is not
// redirected again to the same place; 405 names other methods only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/router.h"
#include "internal/http/target.h"
#include "tests/support/response_recorder.h"

namespace {

using namespace tolvane::http;

[[noreturn]] void violated(const char* what, std::string_view method, std::string_view in) {
  std::fprintf(stderr, "invariant violated: %s\n%.*s %.*s\n", what, static_cast<int>(method.size()), method.data(),
               static_cast<int>(in.size()), in.data());
  std::abort();
}

bool hasDotSegment(std::string_view p) {
  return p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
         p.find("/../") != std::string_view::npos || p.ends_with("/.") || p.ends_with("/..");
}

constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "CONNECT", "PATCH"};
constexpr std::string_view patterns[] = {"GET /",          "GET /a/",       "GET /a/b",   "POST /artifact",
                                          "GET /artifact", "GET /swagger/", "PUT /x/y/", "GET /x/y/z"};

const Router& router() {
  static Router* r = [] {
    auto* out = new Router;
    for (size_t i = 0; i < std::size(patterns); ++i) {
      std::string_view pattern = patterns[i];
      out->HandleFunc(pattern, [pattern](ResponseWriter& w, Request& req) {
        w.header().Set("X-Route", std::string(pattern));
        w.Write(req.url.path);
      });
    }
    return out;
  }();
  return *r;
}

struct Outcome {
  int status = 0;
  std::string route, location, allow;
};

// Dispatches method and target; false when the target does not parse.
bool dispatch(std::string_view method, std::string_view target, Outcome& out, Request& req) {
  req.method = std::string(method);
  req.target = std::string(target);
  std::string host;
  if (!ParseTarget(method, target, req.url, host)) return false;
  tolvane::testing::ResponseRecorder w;
  router().ServeHTTP(w, req);
  out.status = w.status();
  out.route = w.SentHeader().Get("X-Route");
  out.location = w.SentHeader().Get("Location");
  out.allow = w.SentHeader().Get("Allow");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view method = methods[data[0] % std::size(methods)];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto fail = [&](const char* what) { violated(what, method, in); };

  std::string clean = CleanURLPath(in);
  if (!clean.starts_with('/')) fail("a cleaned path is not rooted");
  if (hasDotSegment(clean)) fail("a cleaned path holds an empty, . or .. segment");
  if (CleanURLPath(clean) != clean) fail("cleaning is not idempotent");
  if (clean.ends_with('/') != (clean == "/" || in.ends_with('/'))) fail("the trailing slash is not kept as it was");

  Request req;
  Outcome got;
  if (!dispatch(method, in, got, req)) return 0;
  std::string escaped = req.url.EscapedPath();
  if (!got.route.empty()) {
    if (method != "CONNECT" && CleanURLPath(escaped) != escaped) fail("a handler ran for an unclean path");
    std::string_view routeMethod = std::string_view(got.route).substr(0, got.route.find(' '));
    if (routeMethod != method && !(method == "HEAD" && routeMethod == "GET")) fail("a handler of another method ran");
    if (got.status != 200) fail("a handler's answer was changed");
  } else if (got.status == 307) {
    if (got.location.empty()) fail("a redirect without Location");
    Request next;
    Outcome then;
    if (dispatch(method, got.location, then, next)) {
      if (then.status == 307 && then.location == got.location) fail("a redirect to itself");
      if (then.status == 307) {
        Request third;
        Outcome last;
        if (dispatch(method, then.location, last, third) && last.status == 307) fail("redirects do not settle");
      }
    }
  } else if (got.status == 405) {
    if (got.allow.empty()) fail("405 without Allow");
    std::string allow = ", " + got.allow + ",";
    if (allow.find(", " + std::string(method) + ",") != std::string::npos) fail("405 while the method is allowed");
  } else if (got.status != 404 && got.status != 400) {
    fail("an answer the router does not give");
  }
  return 0;
}
