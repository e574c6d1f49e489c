// The static file server through an in-memory response writer: the index
// and trailing-slash redirects, lookups, conditional requests, byte ranges,
// Content-Type choice and HEAD.
#include "internal/fileserver/file_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/http/range.h"
#include "tests/support/response_recorder.h"

namespace tolvane::fileserver {
namespace {

using testing::MakeTestRequest;
using testing::ResponseRecorder;
using http::MaxRanges;

const std::string indexPage = "<!DOCTYPE html>\n<html><head><title>t</title></head><body></body></html>\n";
const std::string styleSheet = "body { margin: 0 }\n";
const std::string script = "window.onload = function () {};\n";
const std::string icon = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x07');
const std::string sourceMap = R"({"version":3,"sources":["a.js"],"names":[],"mappings":"AAAA"})";
// 0123456789 repeated: every byte tells its position modulo ten.
const std::string digits = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}();

class FileServerTest : public ::testing::Test {
 protected:
  FileTree tree{
      {"index.html", indexPage}, {"style.css", styleSheet}, {"app.js", script},
      {"icon.png", icon},        {"app.js.map", sourceMap}, {"digits.txt", digits},
  };
  http::Handler handler = FileServer(&tree);

  ResponseRecorder Serve(const std::string& method, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = MakeTestRequest(method, target);
    for (auto& [name, value] : headers) r.header.Add(name, value);
    ResponseRecorder w;
    handler(w, r);
    return w;
  }
};

void ExpectPlainError(const ResponseRecorder& w, int status, const std::string& text) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body, text + "\n");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
}

TEST_F(FileServerTest, RootServesTheIndexPage) {
  auto w = Serve("GET", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, indexPage);
  const auto& h = w.SentHeader();
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.Get("Content-Length"), std::to_string(indexPage.size()));
  EXPECT_EQ(h.Get("Accept-Ranges"), "bytes");
  for (const char* absent : {"Last-Modified", "ETag", "Cache-Control", "Expires"}) {
    EXPECT_FALSE(h.Has(absent)) << absent;
  }
}

TEST_F(FileServerTest, RootWithoutIndexIsNotListed) {
  tree.erase("index.html");
  ExpectPlainError(Serve("GET", ""), 404, "404 page not found");
}

TEST_F(FileServerTest, ServesEachFileWithItsContentType) {
  struct Case {
    const char* target;
    const std::string& body;
    const char* type;
  };
  const Case cases[] = {
      {"index.html/../style.css", styleSheet, "text/css; charset=utf-8"},
      {"style.css", styleSheet, "text/css; charset=utf-8"},
      {"app.js", script, "text/javascript; charset=utf-8"},
      {"icon.png", icon, "image/png"},
      {"app.js.map", sourceMap, "text/plain; charset=utf-8"},  // no table entry: sniffed
      {"/app.js", script, "text/javascript; charset=utf-8"},
      {"./x/../app.js", script, "text/javascript; charset=utf-8"},
      {"../../app.js", script, "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = Serve("GET", c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(c.body.size())) << c.target;
  }
}

TEST_F(FileServerTest, KeepsAContentTypeTheCallerSet) {
  http::Request r = MakeTestRequest("GET", "app.js.map");
  ResponseRecorder w;
  w.header().Set("Content-Type", "application/json");
  handler(w, r);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

TEST_F(FileServerTest, SniffsOnlyTheFirstBytes) {
  // Binary after the first 512 bytes does not make a text file binary.
  std::string mostlyText = std::string(600, 'x');
  mostlyText[550] = '\0';
  tree.emplace("data.bin", mostlyText);
  auto w = Serve("GET", "data.bin");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, mostlyText);
}

TEST_F(FileServerTest, IndexNameRedirectsToTheDirectory) {
  struct Case {
    const char* target;
    const char* location;
  };
  for (const Case& c : {Case{"index.html", "./"}, Case{"index.html?q", "./?q"},
                        Case{"/index.html?a=1&b=%20", "./?a=1&b=%20"}, Case{"x/index.html", "./"}}) {
    auto w = Serve("GET", c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
}

TEST_F(FileServerTest, FileWithTrailingSlashRedirectsToTheFile) {
  struct Case {
    const char* target;
    const char* location;
  };
  for (const Case& c : {Case{"style.css/", "../style.css"}, Case{"app.js/?v=2", "../app.js?v=2"},
                        Case{"x/../app.js.map/", "../app.js.map"}}) {
    auto w = Serve("GET", c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
}

TEST_F(FileServerTest, RedirectsAreRefusedForAnEncodedSlash) {
  for (const char* target : {"x%2Findex.html", "x%2findex.html?q", "y%2F..%2Fstyle.css/", "style.css%2f/"}) {
    SCOPED_TRACE(target);
    auto w = Serve("GET", target);
    ExpectPlainError(w, 404, "404 page not found");
    EXPECT_FALSE(w.SentHeader().Has("Location"));
  }
}

TEST_F(FileServerTest, UnknownNamesAreNotFound) {
  for (const char* target : {"missing.js", "Index.html", "STYLE.CSS", "style.css.", "x/style.css",
                             "style.css/x", "missing/"}) {
    SCOPED_TRACE(target);
    ExpectPlainError(Serve("GET", target), 404, "404 page not found");
  }
}

// A conditional request and what must come of it. A body of nullopt is not
// checked; absent names headers the answer must not carry.
struct conditionalCase {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::optional<std::string> body;
  std::vector<std::string> absent;
};

const std::string tag = "\"abc\"";
const std::string past = "Sat, 01 Jan 2000 00:00:00 GMT";
const std::string future = "Fri, 01 Jan 2100 00:00:00 GMT";
const std::vector<std::string> noType = {"Content-Type"};
const std::vector<std::string> noTypeOrLength = {"Content-Type", "Content-Length"};

const conditionalCase conditionalCases[] = {
    // If-Match with tags fails: nothing here has a tag.
    {"GET", "style.css", {{"If-Match", tag}}, 412, "", noType},
    {"GET", "style.css", {{"If-Match", "W/\"abc\""}}, 412, "", noType},
    {"GET", "style.css", {{"If-Match", "\"a\", \"b\""}}, 412, "", noType},
    {"GET", "style.css", {{"If-Match", "garbage"}}, 412, "", noType},
    // If-Match naming any tag is satisfied.
    {"GET", "style.css", {{"If-Match", "*"}}, 200, styleSheet, {}},
    {"GET", "style.css", {{"If-Match", "\"a\", *"}}, 200, styleSheet, {}},
    // If-None-Match: * is not modified for GET and HEAD, and fails others.
    {"GET", "", {{"If-None-Match", "*"}}, 304, "", noTypeOrLength},
    {"HEAD", "", {{"If-None-Match", "*"}}, 304, "", noTypeOrLength},
    {"GET", "style.css", {{"If-None-Match", "*"}}, 304, "", noTypeOrLength},
    {"HEAD", "style.css", {{"If-None-Match", "*"}}, 304, "", noTypeOrLength},
    {"GET", "app.js.map", {{"If-None-Match", "*"}}, 304, "", noTypeOrLength},
    {"HEAD", "app.js.map", {{"If-None-Match", "*"}}, 304, "", noTypeOrLength},
    {"POST", "style.css", {{"If-None-Match", "*"}}, 412, std::nullopt, {}},
    // Conditions that cannot fail serve the file.
    {"GET", "style.css", {{"If-None-Match", tag}}, 200, styleSheet, {}},
    {"GET", "style.css", {{"If-None-Match", "W/\"a\", \"b\""}}, 200, styleSheet, {}},
    {"GET", "style.css", {{"If-Modified-Since", past}}, 200, styleSheet, {}},
    {"GET", "style.css", {{"If-Modified-Since", future}}, 200, styleSheet, {}},
    {"GET", "style.css", {{"If-Unmodified-Since", past}}, 200, styleSheet, {}},
    // If-Range never matches, so a range request gets the whole file.
    {"GET", "digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, 200, digits, {"Content-Range"}},
    {"GET", "digits.txt", {{"Range", "bytes=0-9"}, {"If-Range", past}}, 200, digits, {"Content-Range"}},
};

TEST_F(FileServerTest, ConditionalRequests) {
  for (const conditionalCase& c : conditionalCases) {
    std::string trace = c.method + " /" + c.target;
    for (const auto& [name, value] : c.headers) trace += ", " + name + ": " + value;
    SCOPED_TRACE(trace);
    ResponseRecorder w = Serve(c.method, c.target, c.headers);
    EXPECT_EQ(w.status(), c.status);
    if (c.body) {
      EXPECT_EQ(w.body, *c.body);
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(w.SentHeader().Has(name)) << name;
  }
}

TEST_F(FileServerTest, SingleRange) {
  struct Case {
    const char* range;
    const char* contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-9", "bytes 0-9/100", digits.substr(0, 10)},
      {"bytes=95-", "bytes 95-99/100", digits.substr(95)},
      {"bytes=-3", "bytes 97-99/100", digits.substr(97)},
      {"bytes=98-1000", "bytes 98-99/100", digits.substr(98)},
      {"bytes=0-1,200-300", "bytes 0-1/100", digits.substr(0, 2)},  // the range past the end is skipped
  };
  for (const auto& c : cases) {
    auto w = Serve("GET", "digits.txt", {{"Range", c.range}});
    EXPECT_EQ(w.status(), 206) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.SentHeader().Get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    EXPECT_EQ(w.SentHeader().Get("Accept-Ranges"), "bytes") << c.range;
  }
}

struct Part {
  std::string contentRange;
  std::string contentType;
  std::string body;
};

// Splits a multipart/byteranges body at its boundary; fails the test when
// the framing is off.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delimiter = "--" + boundary;
  size_t at = 0;
  if (body.compare(0, delimiter.size(), delimiter) != 0) {
    ADD_FAILURE() << "body does not open with the boundary";
    return parts;
  }
  while (true) {
    at += delimiter.size();
    if (body.compare(at, 4, "--\r\n") == 0) {
      EXPECT_EQ(at + 4, body.size()) << "bytes after the closing delimiter";
      return parts;
    }
    if (body.compare(at, 2, "\r\n") != 0) {
      ADD_FAILURE() << "no line end after the delimiter at " << at;
      return parts;
    }
    at += 2;
    Part part;
    for (size_t eol; (eol = body.find("\r\n", at)) != at; at = eol + 2) {
      if (eol == std::string::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      std::string line = body.substr(at, eol - at);
      size_t colon = line.find(": ");
      std::string name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "Content-Range") part.contentRange = value;
      else if (name == "Content-Type") part.contentType = value;
      else ADD_FAILURE() << "unexpected part header " << line;
    }
    at += 2;
    size_t next = body.find("\r\n" + delimiter, at);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part without a following delimiter";
      return parts;
    }
    part.body = body.substr(at, next - at);
    parts.push_back(part);
    at = next + 2;
  }
}

TEST_F(FileServerTest, SeveralRangesAreMultipart) {
  auto w = Serve("GET", "digits.txt", {{"Range", "bytes=0-4, 10-14,-2"}});
  ASSERT_EQ(w.status(), 206);
  const std::string type = w.SentHeader().Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_LE(boundary.size(), 70u);
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(w.body.size()));
  EXPECT_EQ(w.SentHeader().Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w.SentHeader().Has("Content-Range"));

  auto parts = ParseMultipart(w.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  const Part want[] = {{"bytes 0-4/100", "", "01234"}, {"bytes 10-14/100", "", "01234"},
                       {"bytes 98-99/100", "", "89"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].contentRange, want[i].contentRange) << i;
    EXPECT_EQ(parts[i].contentType, "text/plain; charset=utf-8") << i;
    EXPECT_EQ(parts[i].body, want[i].body) << i;
  }
}

TEST_F(FileServerTest, BoundariesDifferBetweenAnswers) {
  auto a = Serve("GET", "digits.txt", {{"Range", "bytes=0-0,2-2"}});
  auto b = Serve("GET", "digits.txt", {{"Range", "bytes=0-0,2-2"}});
  EXPECT_NE(a.SentHeader().Get("Content-Type"), b.SentHeader().Get("Content-Type"));
}

TEST_F(FileServerTest, RangesPastTheEndAreNotSatisfiable) {
  for (const char* range : {"bytes=100-", "bytes=100-200,150-", "bytes=-0"}) {
    SCOPED_TRACE(range);
    auto w = Serve("GET", "digits.txt", {{"Range", range}});
    ExpectPlainError(w, 416, "invalid range: failed to overlap");
    EXPECT_EQ(w.SentHeader().Get("Content-Range"), "bytes */100");
  }
}

TEST_F(FileServerTest, MalformedRangesAreRejected) {
  for (const char* range : {"bytes=5-1", "bytes=x", "lines=1-2", "bytes=1-2,3"}) {
    SCOPED_TRACE(range);
    auto w = Serve("GET", "digits.txt", {{"Range", range}});
    ExpectPlainError(w, 416, "invalid range");
    EXPECT_FALSE(w.SentHeader().Has("Content-Range"));
  }
}

TEST_F(FileServerTest, RangesAddingUpPastTheSizeSendTheWholeFile) {
  for (const char* range : {"bytes=0-60,40-99", "bytes=0-,0-", "bytes=-100,-1"}) {
    auto w = Serve("GET", "digits.txt", {{"Range", range}});
    EXPECT_EQ(w.status(), 200) << range;
    EXPECT_EQ(w.body, digits) << range;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << range;
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), "100") << range;
  }
}

// More ranges than the limit, as written, are answered as if the header
// were absent; a header that does not parse keeps its 416.
TEST_F(FileServerTest, TooManyRangesSendTheWholeFile) {
  // Larger than the ranges add up to, so that only their number counts.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += static_cast<char>('0' + i % 10);
  tree.emplace("wide.txt", wide);
  auto ranges = [](size_t n, const std::string& element) {
    std::string v = "bytes=";
    for (size_t i = 0; i < n; ++i) v += (i ? "," : "") + element;
    return v;
  };
  {
    auto w = Serve("GET", "wide.txt", {{"Range", ranges(MaxRanges, "-1")}});
    EXPECT_EQ(w.status(), 206);
    const std::string type = w.SentHeader().Get("Content-Type");
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    auto parts = ParseMultipart(w.body, type.substr(type.find('=') + 1));
    EXPECT_EQ(parts.size(), MaxRanges);
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), std::to_string(w.body.size()));
  }
  for (const std::string& range : {ranges(MaxRanges + 1, "-1"), ranges(MaxRanges + 1, "0-0"),
                                   ranges(MaxRanges + 1, "1000-")}) {
    SCOPED_TRACE(range.substr(0, 20) + "... (" + std::to_string(range.size()) + " bytes)");
    auto w = Serve("GET", "wide.txt", {{"Range", range}});
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, wide);
    EXPECT_EQ(w.SentHeader().Get("Content-Length"), "1000");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader().Get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(w.SentHeader().Has("Content-Range"));
  }
  ExpectPlainError(Serve("GET", "wide.txt", {{"Range", ranges(MaxRanges + 1, "-1") + ",1-0"}}), 416,
                   "invalid range");
}

TEST_F(FileServerTest, HeadSendsTheHeadersOfGetWithoutABody) {
  const std::vector<std::pair<std::string, std::string>> variants[] = {
      {}, {{"Range", "bytes=0-9"}}, {{"Range", "bytes=0-1,5-6"}}};
  for (const auto& headers : variants) {
    SCOPED_TRACE(headers.empty() ? "no range" : headers[0].second);
    auto get = Serve("GET", "digits.txt", headers);
    auto head = Serve("HEAD", "digits.txt", headers);
    EXPECT_EQ(head.status(), get.status());
    EXPECT_EQ(head.body, "");
    EXPECT_FALSE(get.body.empty());
    for (const char* name : {"Content-Length", "Accept-Ranges", "Content-Range"}) {
      EXPECT_EQ(head.SentHeader().Get(name), get.SentHeader().Get(name)) << name;
    }
    // Multipart boundaries are random; the lengths still agree.
    EXPECT_EQ(head.SentHeader().Get("Content-Type").size(), get.SentHeader().Get("Content-Type").size());
  }
}

TEST_F(FileServerTest, LargeFilesArriveWhole) {
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  tree.emplace("big.bin", big);
  auto w = Serve("GET", "big.bin");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.body, big);
}

TEST_F(FileServerTest, StopsWritingWhenTheClientIsGone) {
  http::Request r = MakeTestRequest("GET", "digits.txt");
  r.header.Add("Range", "bytes=0-1,5-6");
  ResponseRecorder w;
  w.failWrites = true;
  handler(w, r);
  EXPECT_EQ(w.status(), 206);
  EXPECT_EQ(w.body, "");
}

}  // namespace
}  // namespace tolvane::fileserver
