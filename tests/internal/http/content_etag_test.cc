// ServeContent for a representation that is judged by its tag without
// always showing it, and the count of the representation's own bytes apart
// from a multipart answer's framing.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/content.h"
#include "tests/support/response_recorder.h"

namespace tolvane::http {
namespace {

using tolvane::testing::MakeTestRequest;
using tolvane::testing::ResponseRecorder;

const std::string digits = "0123456789012345678901234567890123456789";

TEST(ServeContentShowETag, OnlyANotModifiedAnswerShowsTheTag) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"plain", {}, 200},
      {"range", {{"Range", "bytes=0-1"}}, 206},
      {"If-Range with the tag", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 206},
      {"If-Match with the tag", {{"If-Match", "\"v1\""}}, 200},
      {"If-Match with another", {{"If-Match", "\"v2\""}}, 412},
      {"not satisfiable", {{"Range", "bytes=100-"}}, 416},
      {"If-None-Match with the tag", {{"If-None-Match", "\"v1\""}}, 304},
  };
  MemoryContent plain(digits);
  struct tagged : MemoryContent {
    using MemoryContent::MemoryContent;
    std::string_view etag() const override { return "\"v1\""; }
  } content(digits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (ShowETag show : {ShowETag::Always, ShowETag::NotModifiedOnly}) {
      Request r = MakeTestRequest("GET", "/a");
      for (const auto& [name, value] : c.headers) r.header.Add(name, value);
      ResponseRecorder w;
      ServeResult got = ServeContent(w, r, content, "text/plain", show);
      EXPECT_EQ(got.status, c.status);
      const bool shown = show == ShowETag::Always || c.status == 304;
      EXPECT_EQ(w.SentHeader().Get("ETag"), shown ? "\"v1\"" : "");
    }
    // Without a tag there is none to show, not even on a 304.
    Request r = MakeTestRequest("GET", "/a");
    r.header.Add("If-None-Match", "*");
    ResponseRecorder w;
    EXPECT_EQ(ServeContent(w, r, plain, "text/plain", ShowETag::NotModifiedOnly).status, 304);
    EXPECT_FALSE(w.SentHeader().Has("ETag"));
  }
}

TEST(ServeContentShowETag, ContentBytesLeaveOutTheFraming) {
  struct Case {
    const char* method;
    const char* range;
    int64_t contentBytes;
  };
  const Case cases[] = {
      {"GET", "", 40}, {"GET", "bytes=0-4", 5}, {"GET", "bytes=0-4,10-12,-2", 10}, {"HEAD", "bytes=0-4,10-12", 0},
  };
  MemoryContent content(digits);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    Request r = MakeTestRequest(c.method, "/a");
    if (*c.range) r.header.Add("Range", c.range);
    ResponseRecorder w;
    ServeResult got = ServeContent(w, r, content, "text/plain");
    EXPECT_EQ(got.contentBytes, c.contentBytes);
    EXPECT_EQ(got.bodyBytes, static_cast<int64_t>(w.body.size()));
    if (std::string(c.range).find(',') != std::string::npos && c.method == std::string("GET")) {
      EXPECT_GT(got.bodyBytes, got.contentBytes);
    }
  }
}

}  // namespace
}  // namespace tolvane::http
