// The API description document and the API browser as a client sees them
// over HTTP from the running executable: /openapi.yaml, /swagger/ and the
// files below it, with the framing, headers and redirects on the wire.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/source_file.h"

namespace tolvane::testing {
namespace {

std::string distFile(const std::string& name) {
  return ReadSourceFile("web/node_modules/swagger-ui-dist/" + name);
}

// One service for the whole suite: every test here only reads.
class SwaggerUIHTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service = Service::Start().release(); }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  void SetUp() override { ASSERT_NE(service, nullptr); }

  static Response get(const std::string& target, const std::string& headers = "") {
    return Roundtrip(service->port(), MakeRequest("GET", target, headers));
  }
  static Response send(const std::string& method, const std::string& target) {
    return Roundtrip(service->port(), MakeRequest(method, target), method == "HEAD");
  }

  static Service* service;
};

Service* SwaggerUIHTTPTest::service = nullptr;

TEST_F(SwaggerUIHTTPTest, OpenAPIDocumentIsServedChunkedAsYAML) {
  const std::string document = ReadSourceFile("openapi.yaml");
  ASSERT_GT(document.size(), 2048u) << "larger than the server's response buffer";
  for (const char* target : {"/openapi.yaml", "/openapi.yaml", "/openapi.yaml?format=json&v=2"}) {
    SCOPED_TRACE(target);
    Response r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/yaml");
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
    EXPECT_TRUE(r.chunked);
    EXPECT_FALSE(r.hasContentLength);
    EXPECT_TRUE(r.body == document) << "body differs from openapi.yaml";
  }
}

TEST_F(SwaggerUIHTTPTest, OpenAPIDocumentHeadSendsNoBody) {
  Conn conn(service->port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(MakeRequest("HEAD", "/openapi.yaml")));
  Response head = conn.Read(/*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "application/yaml");
  EXPECT_EQ(head.body, "");
  // Stray body bytes after the HEAD answer would garble the next response.
  ASSERT_TRUE(conn.Send(MakeRequest("GET", "/openapi.yaml")));
  Response next = conn.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(next.body == ReadSourceFile("openapi.yaml"));
}

TEST(SwaggerUIHTTPConfigTest, OpenAPIDocumentIsTheSameWhateverTheConfiguration) {
  TempDir other;
  Service::Options options;
  options.env["TOLVANE_ADDR"] = "localhost:" + std::to_string(FreePort());
  options.env["TOLVANE_DIR"] = other.path() + "/nested/dir";
  std::unique_ptr<Service> a = Service::Start();
  std::unique_ptr<Service> b = Service::Start(options);
  ASSERT_TRUE(a && b);
  Response ra = Roundtrip(a->port(), MakeRequest("GET", "/openapi.yaml"));
  Response rb = Roundtrip(b->port(), MakeRequest("GET", "/openapi.yaml"));
  ASSERT_EQ(ra.status, 200);
  ASSERT_EQ(rb.status, 200);
  EXPECT_TRUE(ra.body == rb.body);
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string allow;     // expected Allow header, for 405
  std::string location;  // expected Location header, for redirects
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

// A test name from free text: letters and digits kept, the rest "_".
std::string nameOf(std::string text) {
  for (char& ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return text;
}

class SwaggerUIRouteTest : public SwaggerUIHTTPTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(SwaggerUIRouteTest, AnswersAsRouted) {
  const RouteCase& c = GetParam();
  Response r = send(c.method, c.target);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.Header("Allow"), c.allow);
  EXPECT_EQ(r.Header("Location"), c.location);
  if (c.status == 404) {
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, SwaggerUIRouteTest,
    ::testing::Values(RouteCase{"POST", "/openapi.yaml", 405, "GET, HEAD", ""},
                      RouteCase{"DELETE", "/openapi.yaml", 405, "GET, HEAD", ""},
                      RouteCase{"GET", "/openapi.yml", 404, "", ""},
                      RouteCase{"GET", "/openapi.json", 404, "", ""},
                      RouteCase{"GET", "/openapi.yaml/", 404, "", ""},
                      RouteCase{"GET", "/swagger", 307, "", "/swagger/"},
                      RouteCase{"POST", "/swagger/", 405, "GET, HEAD", ""},
                      RouteCase{"PUT", "/swagger/index.css", 405, "GET, HEAD", ""},
                      RouteCase{"GET", "/swagger/index.html", 301, "", "./"},
                      RouteCase{"GET", "/swagger/index.html?q=1", 301, "", "./?q=1"},
                      RouteCase{"GET", "/swagger/swagger-initializer.js/", 301, "", "../swagger-initializer.js"},
                      RouteCase{"GET", "/swagger/missing.js", 404, "", ""},
                      RouteCase{"GET", "/swagger/Index.html", 404, "", ""},
                      RouteCase{"GET", "/swagger/SWAGGER-INITIALIZER.JS", 404, "", ""}),
    [](const auto& info) { return nameOf(info.param.method + info.param.target); });

TEST_F(SwaggerUIHTTPTest, PageAtTheMountPoint) {
  Response r = get("/swagger/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length"), "734");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.HasHeader("Last-Modified"));
  EXPECT_FALSE(r.HasHeader("ETag"));
  EXPECT_TRUE(r.body == distFile("index.html"));
}

struct FileCase {
  std::string name;
  size_t size;
  std::string contentType;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class SwaggerUIFileTest : public SwaggerUIHTTPTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(SwaggerUIFileTest, ServedAsInstalledByNpm) {
  const FileCase& c = GetParam();
  Response r = get("/swagger/" + c.name);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), c.contentType);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.size));
  EXPECT_EQ(r.body.size(), c.size);
  EXPECT_TRUE(r.body == distFile(c.name)) << "bytes differ from the npm package's";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SwaggerUIFileTest,
    ::testing::Values(FileCase{"index.css", 202, "text/css; charset=utf-8"},
                      FileCase{"favicon-16x16.png", 665, "image/png"},
                      FileCase{"favicon-32x32.png", 628, "image/png"},
                      FileCase{"swagger-ui.css", 152072, "text/css; charset=utf-8"},
                      FileCase{"swagger-ui-bundle.js", 1426050, "text/javascript; charset=utf-8"},
                      FileCase{"swagger-ui-standalone-preset.js", 230007, "text/javascript; charset=utf-8"},
                      FileCase{"oauth2-redirect.html", 2715, "text/html; charset=utf-8"},
                      FileCase{"swagger-ui.js", 339292, "text/javascript; charset=utf-8"},
                      FileCase{"swagger-ui-es-bundle.js", 1425804, "text/javascript; charset=utf-8"},
                      FileCase{"swagger-ui-es-bundle-core.js", 462147, "text/javascript; charset=utf-8"},
                      FileCase{"swagger-ui.css.map", 262650, "text/plain; charset=utf-8"},
                      FileCase{"swagger-ui-bundle.js.map", 1920878, "text/plain; charset=utf-8"},
                      FileCase{"swagger-ui-standalone-preset.js.map", 330036, "text/plain; charset=utf-8"},
                      FileCase{"swagger-ui.js.map", 1159454, "text/plain; charset=utf-8"},
                      FileCase{"swagger-ui-es-bundle.js.map", 1912421, "text/plain; charset=utf-8"},
                      FileCase{"swagger-ui-es-bundle-core.js.map", 1571795, "text/plain; charset=utf-8"}),
    [](const auto& info) { return nameOf(info.param.name); });

TEST_F(SwaggerUIHTTPTest, InitializerIsTheBuiltInScript) {
  const std::string original = distFile("swagger-initializer.js");
  Response plain = get("/swagger/swagger-initializer.js");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Type"), "application/javascript");
  EXPECT_EQ(plain.Header("Content-Length"), "301");
  EXPECT_EQ(plain.body.size(), 301u);
  EXPECT_EQ(plain.body.rfind("window.onload = function() {\n", 0), 0u);
  EXPECT_NE(plain.body.find("url: \"/openapi.yaml\""), std::string::npos);
  EXPECT_NE(plain.body, original);
  // The query is not looked at; an encoded leading slash, which reaches the
  // file server rather than the exact name, still never gets the original.
  for (const char* target : {"/swagger/swagger-initializer.js?v=5.18.2", "/swagger/%2Fswagger-initializer.js"}) {
    SCOPED_TRACE(target);
    Response r = get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, plain.body);
  }
}

TEST_F(SwaggerUIHTTPTest, RangesConditionalsAndHead) {
  const std::string css = distFile("swagger-ui.css");
  Response range = get("/swagger/swagger-ui.css", "Range: bytes=0-99\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Header("Content-Range"), "bytes 0-99/152072");
  EXPECT_EQ(range.body, css.substr(0, 100));

  Response none = get("/swagger/favicon-16x16.png", "If-None-Match: *\r\n");
  EXPECT_EQ(none.status, 304);
  EXPECT_EQ(none.body, "");

  Response since = get("/swagger/index.css", "If-Modified-Since: Tue, 15 Dec 2099 00:00:00 GMT\r\n");
  EXPECT_EQ(since.status, 200);
  EXPECT_TRUE(since.body == distFile("index.css"));

  Response head = send("HEAD", "/swagger/swagger-ui.css");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "152072");
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace tolvane::testing
