// The router's answers in order (the "*" target, path cleaning, the two
// redirects, 405 with Allow, 404, dispatch), path cleaning on its own, the
// redirect and plain-text error answers, and the escaped form of a URL path.
#include "internal/http/router.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/http/plain_error.h"
#include "tests/support/response_recorder.h"

namespace tolvane::http {
namespace {

using testing::MakeTestRequest;
using testing::ResponseRecorder;

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* ran;       // handler that served the request; "" for the router's own answers
  const char* location;  // Location of a redirect; "" for none
  const char* allow;     // Allow of a 405; "" for none
};

std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.method << " " << c.target; }

// The service's routes plus two below "/swagger/" to show which pattern wins.
class HttpRouterTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override {
    for (const char* pattern : {"GET /artifact", "POST /artifact", "GET /openapi.yaml", "GET /swagger/",
                                "GET /swagger/deep/", "GET /swagger/exact"}) {
      router.HandleFunc(pattern, [this, pattern](ResponseWriter& w, Request& r) {
        ran = pattern;
        w.Write("path=" + r.url.path);
      });
    }
  }

  ResponseRecorder serve(const std::string& method, const std::string& target) {
    ResponseRecorder w;
    Request r = MakeTestRequest(method, target);
    router.ServeHTTP(w, r);
    return w;
  }

  Router router;
  std::string ran;
};

TEST_P(HttpRouterTest, Answers) {
  const RouteCase& c = GetParam();
  ResponseRecorder w = serve(c.method, c.target);
  EXPECT_EQ(w.status(), c.status);
  EXPECT_EQ(ran, c.ran);
  EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
  EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow);
  if (c.status == 404 || c.status == 405) {
    EXPECT_EQ(w.body, c.status == 404 ? "404 page not found\n" : "Method Not Allowed\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  if (c.status == 307) {
    bool get = std::string(c.method) == "GET";
    bool html = get || std::string(c.method) == "HEAD";
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), html ? "text/html; charset=utf-8" : "");
    EXPECT_EQ(w.body.empty(), !get) << w.body;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, HttpRouterTest, ::testing::Values(
    // dispatch; GET also answers HEAD
    RouteCase{"GET", "/artifact?id=a", 200, "GET /artifact", "", ""},
    RouteCase{"POST", "/artifact?id=a", 200, "POST /artifact", "", ""},
    RouteCase{"HEAD", "/artifact", 200, "GET /artifact", "", ""},
    RouteCase{"GET", "/openapi.yaml", 200, "GET /openapi.yaml", "", ""},
    RouteCase{"GET", "/swagger/", 200, "GET /swagger/", "", ""},
    RouteCase{"HEAD", "/swagger/index.html", 200, "GET /swagger/", "", ""},
    // the longest pattern wins; an exact pattern beats the prefix around it
    RouteCase{"GET", "/swagger/deep/x", 200, "GET /swagger/deep/", "", ""},
    RouteCase{"GET", "/swagger/deep/", 200, "GET /swagger/deep/", "", ""},
    RouteCase{"GET", "/swagger/exact", 200, "GET /swagger/exact", "", ""},
    RouteCase{"GET", "/swagger/exact/", 200, "GET /swagger/", "", ""},
    // escapes: letters match decoded, an encoded "/" never separates, an
    // encoded dot is no dot segment
    RouteCase{"GET", "/art%69fact", 200, "GET /artifact", "", ""},
    RouteCase{"GET", "/artifact%2F", 404, "", "", ""},
    RouteCase{"GET", "/swagger%2Fx", 404, "", "", ""},
    RouteCase{"POST", "/swagger%2F", 404, "", "", ""},
    RouteCase{"GET", "/swagger/%2E%2E/artifact", 200, "GET /swagger/", "", ""},
    // the "/"-ended redirect, query kept, also when a shorter prefix covers
    RouteCase{"GET", "/swagger", 307, "", "/swagger/", ""},
    RouteCase{"HEAD", "/swagger", 307, "", "/swagger/", ""},
    RouteCase{"GET", "/swagger?url=a&b=c", 307, "", "/swagger/?url=a&b=c", ""},
    RouteCase{"GET", "/swagger/deep", 307, "", "/swagger/deep/", ""},
    RouteCase{"GET", "/swagger/x/..", 307, "", "/swagger/", ""},
    RouteCase{"POST", "/swagger", 404, "", "", ""},  // no POST pattern to redirect to
    // the clean-path redirect, whether or not a pattern covers the result
    RouteCase{"GET", "//artifact?id=a", 307, "", "/artifact?id=a", ""},
    RouteCase{"POST", "//artifact?id=a", 307, "", "/artifact?id=a", ""},
    RouteCase{"GET", "/./artifact", 307, "", "/artifact", ""},
    RouteCase{"GET", "/../artifact", 307, "", "/artifact", ""},
    RouteCase{"GET", "/x/../artifact", 307, "", "/artifact", ""},
    RouteCase{"GET", "/artifact/.", 307, "", "/artifact", ""},
    RouteCase{"GET", "/swagger/./a/../b", 307, "", "/swagger/b", ""},
    RouteCase{"GET", "/swagger//a/", 307, "", "/swagger/a/", ""},
    RouteCase{"GET", "/nowhere//x", 307, "", "/nowhere/x", ""},
    RouteCase{"DELETE", "/a/../artifact", 307, "", "/artifact", ""},
    // 405 with the methods that would serve the path
    RouteCase{"DELETE", "/artifact", 405, "", "", "GET, HEAD, POST"},
    RouteCase{"PUT", "/artifact?id=a", 405, "", "", "GET, HEAD, POST"},
    RouteCase{"POST", "/openapi.yaml", 405, "", "", "GET, HEAD"},
    RouteCase{"POST", "/swagger/", 405, "", "", "GET, HEAD"},
    RouteCase{"DELETE", "/swagger/deep/x", 405, "", "", "GET, HEAD"},
    // 404
    RouteCase{"GET", "/", 404, "", "", ""},
    RouteCase{"POST", "/", 404, "", "", ""},
    RouteCase{"GET", "/artifact/", 404, "", "", ""},
    RouteCase{"POST", "/artifact/", 404, "", "", ""},
    RouteCase{"GET", "/Artifact", 404, "", "", ""},
    RouteCase{"GET", "/openapi.yaml/x", 404, "", "", ""}));
// clang-format on

TEST_F(HttpRouterTest, AsteriskTargetIsRefusedWithoutBody) {
  for (int minor : {0, 1}) {
    ResponseRecorder w;
    Request r = MakeTestRequest("OPTIONS", "*");
    r.protoMinor = minor;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 400);
    EXPECT_TRUE(w.WroteHeader());
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(w.SentHeader().Get("Connection"), minor == 1 ? "close" : "") << "HTTP/1." << minor;
  }
  EXPECT_EQ(ran, "");
}

TEST_F(HttpRouterTest, HandlerSeesTheRequestAsSent) {
  ResponseRecorder w = serve("GET", "/swagger/a%20b?x=1");
  EXPECT_EQ(w.body, "path=/swagger/a b");
}

TEST_F(HttpRouterTest, RedirectBodyEscapesTheLink) {
  ResponseRecorder w = serve("GET", "//artifact?id=a&b=\"'<>");
  EXPECT_EQ(w.status(), 307);
  EXPECT_EQ(w.SentHeader().Get("Location"), "/artifact?id=a&b=\"'<>");
  EXPECT_EQ(w.body, "<a href=\"/artifact?id=a&amp;b=&#34;&#39;&lt;&gt;\">Temporary Redirect</a>.\n\n");
}

TEST_F(HttpRouterTest, RedirectLocationEscapesBytesOutsideAscii) {
  ResponseRecorder w = serve("GET", "//caf\xC3\xA9?q=\xC3\xBC");
  EXPECT_EQ(w.status(), 307);
  EXPECT_EQ(w.SentHeader().Get("Location"), "/caf%C3%A9?q=%C3%BC");
  EXPECT_EQ(w.body, "<a href=\"/caf\xC3\xA9?q=\xC3\xBC\">Temporary Redirect</a>.\n\n");
}

TEST_F(HttpRouterTest, CleanRedirectDoesNotEscapeTwice) {
  ResponseRecorder w = serve("GET", "//a%20b/%2F");
  EXPECT_EQ(w.SentHeader().Get("Location"), "/a%20b/%2F");
}

TEST_F(HttpRouterTest, ConnectPathIsNotCleaned) {
  // An authority-form target leaves the path empty: not found, no redirect.
  ResponseRecorder w;
  Request r = MakeTestRequest("CONNECT", "/");
  r.target = "example.com:443";
  r.url = URL{};
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(ran, "");
}

TEST(HttpRouterPatterns, HeadPatternBeatsGetForHead) {
  Router router;
  std::string ran;
  router.HandleFunc("GET /x", [&](ResponseWriter&, Request&) { ran = "GET"; });
  router.HandleFunc("HEAD /x", [&](ResponseWriter&, Request&) { ran = "HEAD"; });
  ResponseRecorder w;
  Request r = MakeTestRequest("HEAD", "/x");
  router.ServeHTTP(w, r);
  EXPECT_EQ(ran, "HEAD");
}

TEST(HttpRouterPatterns, RootPatternCoversEverything) {
  Router router;
  std::string ran;
  router.HandleFunc("GET /", [&](ResponseWriter&, Request& r) { ran = r.url.path; });
  router.HandleFunc("GET /dir/", [&](ResponseWriter&, Request&) { ran = "dir"; });
  for (const char* target : {"/", "/anything", "/a/b/"}) {
    ran.clear();
    ResponseRecorder w;
    Request r = MakeTestRequest("GET", target);
    router.ServeHTTP(w, r);
    EXPECT_EQ(ran, target);
  }
  // "/dir" is covered by "/" but redirects to the pattern that names it.
  ResponseRecorder w;
  Request r = MakeTestRequest("GET", "/dir");
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 307);
  EXPECT_EQ(w.SentHeader().Get("Location"), "/dir/");
}

TEST(HttpRouterPatternsDeathTest, MalformedOrRepeatedPatternsAbort) {
  auto noop = [](ResponseWriter&, Request&) {};
  EXPECT_DEATH(Router().HandleFunc("/artifact", noop), "pattern");
  EXPECT_DEATH(Router().HandleFunc("GET artifact", noop), "pattern");
  EXPECT_DEATH(
      {
        Router router;
        router.HandleFunc("GET /a", noop);
        router.HandleFunc("GET /a", noop);
      },
      "registered twice");
}

TEST(HttpCleanURLPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"", "/"},
           Case{"/", "/"},
           Case{"//", "/"},
           Case{"a", "/a"},
           Case{"a/b/", "/a/b/"},
           Case{"/a//b", "/a/b"},
           Case{"/a///b//", "/a/b/"},
           Case{"/a/./b", "/a/b"},
           Case{"/a/b/..", "/a"},      // a trailing slash stays only where one was sent
           Case{"/a/b/../", "/a/"},
           Case{"/a/.", "/a"},
           Case{"/a/./", "/a/"},
           Case{"/..", "/"},
           Case{"/../", "/"},
           Case{"/../a", "/a"},
           Case{"/a/../../b", "/b"},
           Case{"/a/.../b", "/a/.../b"},  // names, not dot segments
           Case{"/a/..b/.c", "/a/..b/.c"},
           Case{"/%2E%2E/a", "/%2E%2E/a"},
           Case{"/a%2F..", "/a%2F.."},
       }) {
    EXPECT_EQ(CleanURLPath(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(HttpRedirect, OnlyGetGetsABodyAndOnlyGetAndHeadAType) {
  struct Case {
    const char* method;
    const char* type;
    const char* body;
  };
  for (const Case& c : {Case{"GET", "text/html; charset=utf-8", "<a href=\"/t\">Temporary Redirect</a>.\n\n"},
                        Case{"HEAD", "text/html; charset=utf-8", ""}, Case{"POST", "", ""}, Case{"PUT", "", ""}}) {
    ResponseRecorder w;
    Request r = MakeTestRequest(c.method, "/x");
    Redirect(w, r, "/t");
    EXPECT_EQ(w.status(), 307) << c.method;
    EXPECT_EQ(w.SentHeader().Get("Location"), "/t") << c.method;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.type) << c.method;
    EXPECT_EQ(w.body, c.body) << c.method;
  }
}

TEST(HttpRedirect, LocationCannotCarryControlsOrSpaces) {
  ResponseRecorder w;
  Request r = MakeTestRequest("GET", "/x");
  Redirect(w, r, "/a b\r\nSet-Cookie: x\x7f");
  EXPECT_EQ(w.SentHeader().Get("Location"), "/a%20b%0D%0ASet-Cookie:%20x%7F");
}

TEST(HttpPlainError, ReplacesFramingAndTypeButKeepsOtherHeaders) {
  ResponseRecorder w;
  w.header().Set("Content-Length", "99");
  w.header().Set("Content-Type", "application/json");
  w.header().Add("X-Content-Type-Options", "other");
  w.header().Set("Allow", "GET");
  PlainError(w, "invalid range", 416);
  EXPECT_EQ(w.status(), 416);
  const Header& h = w.SentHeader();
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(h.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(h.Get("Allow"), "GET");
  EXPECT_EQ(w.body, "invalid range\n");
}

TEST(HttpEscapedPath, RawPathWinsOtherwiseThePathIsEscaped) {
  URL sent{"/a b", "/a%20b", ""};
  EXPECT_EQ(sent.EscapedPath(), "/a%20b");
  URL built{"/a b/caf\xC3\xA9?#%\"<>\\^`{|}!'()*[]", "", "x=1"};
  EXPECT_EQ(built.EscapedPath(), "/a%20b/caf%C3%A9%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D%21%27%28%29%2A%5B%5D");
  URL kept{"/AZaz09-_.~$&+,/:;=@", "", ""};
  EXPECT_EQ(kept.EscapedPath(), "/AZaz09-_.~$&+,/:;=@");
  EXPECT_EQ(URL{}.EscapedPath(), "");
}

}  // namespace
}  // namespace tolvane::http
