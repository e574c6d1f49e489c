// The prefix stripper: which requests pass, what the inner handler sees,
// and the 404 for paths whose escaped form is not below the prefix.
#include "internal/http/strip_prefix.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/response_recorder.h"

namespace tolvane::http {
namespace {

using testing::MakeTestRequest;
using testing::ResponseRecorder;

struct StripCase {
  const char* target;
  bool passes;
  const char* path;  // what the inner handler sees
  const char* rawPath;
};

std::ostream& operator<<(std::ostream& os, const StripCase& c) { return os << c.target; }

class HttpStripPrefixTest : public ::testing::TestWithParam<StripCase> {
 protected:
  std::optional<URL> seen;
  Handler handler = StripPrefix("/swagger/", [this](ResponseWriter& w, Request& r) {
    seen = r.url;
    w.WriteHeader(204);
  });
};

TEST_P(HttpStripPrefixTest, StripsOrRefuses) {
  const StripCase& c = GetParam();
  ResponseRecorder w;
  Request r = MakeTestRequest("GET", c.target);
  const URL before = r.url;
  handler(w, r);
  EXPECT_EQ(r.url.path, before.path) << "the caller's request is left alone";
  if (!c.passes) {
    EXPECT_FALSE(seen.has_value());
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body, "404 page not found\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    return;
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(seen->path, c.path);
  EXPECT_EQ(seen->rawPath, c.rawPath);
  EXPECT_EQ(seen->rawQuery, before.rawQuery);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, HttpStripPrefixTest, ::testing::Values(
    StripCase{"/swagger/", true, "", ""},
    StripCase{"/swagger/index.html?x=1", true, "index.html", "index.html"},
    StripCase{"/swagger/a%20b", true, "a b", "a%20b"},
    StripCase{"/swagger/sub/", true, "sub/", "sub/"},
    StripCase{"/swagger", false, "", ""},
    StripCase{"/other/x", false, "", ""},
    StripCase{"/Swagger/x", false, "", ""},
    StripCase{"/swag%67er/x", false, "", ""},  // decodes below the prefix, was not sent below it
    StripCase{"/swagger%2Fx", false, "", ""}));
// clang-format on

TEST(HttpStripPrefix, WithoutRawPathStripsTheDecodedPath) {
  std::optional<Request> seen;
  Handler h = StripPrefix("/swagger/", [&](ResponseWriter&, Request& r) { seen = r; });
  testing::StringReader body("payload");
  Request r = MakeTestRequest("GET", "/", &body);
  r.url.path = "/swagger/a b";
  r.url.rawPath.clear();
  ResponseRecorder w;
  h(w, r);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->url.path, "a b");
  EXPECT_EQ(seen->url.rawPath, "");
  EXPECT_EQ(seen->body, &body) << "the copy reads the same body stream";
}

}  // namespace
}  // namespace tolvane::http
