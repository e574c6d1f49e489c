// The embedded Swagger UI distribution and the handler in front of it: every
// file byte for byte as npm installed it, the Content-Type each is served
// with, and the built-in initializer script in place of the distribution's.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/swaggerui.h"
#include "tests/support/response_recorder.h"
#include "tests/support/source_file.h"
#include "web/embedded.h"

namespace tolvane {
namespace {

// Reads the named file from the npm-installed distribution in the source tree, so each comparison
// is against the package as installed rather than a copy kept in the test.
std::string readDistFile(const std::string& name) {
  return testing::ReadSourceFile("web/node_modules/swagger-ui-dist/" + name);
}

// One distribution file: its name, its size in bytes as installed, and the Content-Type the
// handler must send with it.
struct DistFile {
  std::string name;
  size_t size;
  std::string contentType;
};

const std::vector<DistFile>& distFiles() {
  // swagger-initializer.js keeps its installed size, 539 bytes, although the handler never serves
  // those bytes; the handler test skips it, and other tests check the built-in script in its
  // place.
  static const std::vector<DistFile> files = {
      {"index.html", 734, "text/html; charset=utf-8"},
      {"index.css", 202, "text/css; charset=utf-8"},
      {"favicon-16x16.png", 665, "image/png"},
      {"favicon-32x32.png", 628, "image/png"},
      {"swagger-ui.css", 152072, "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", 1426050, "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", 230007, "text/javascript; charset=utf-8"},
      {"swagger-initializer.js", 539, "application/javascript"},
      {"oauth2-redirect.html", 2715, "text/html; charset=utf-8"},
      {"swagger-ui.js", 339292, "text/javascript; charset=utf-8"},
      {"swagger-ui-es-bundle.js", 1425804, "text/javascript; charset=utf-8"},
      {"swagger-ui-es-bundle-core.js", 462147, "text/javascript; charset=utf-8"},
      {"swagger-ui.css.map", 262650, "text/plain; charset=utf-8"},
      {"swagger-ui-bundle.js.map", 1920878, "text/plain; charset=utf-8"},
      {"swagger-ui-standalone-preset.js.map", 330036, "text/plain; charset=utf-8"},
      {"swagger-ui.js.map", 1159454, "text/plain; charset=utf-8"},
      {"swagger-ui-es-bundle.js.map", 1912421, "text/plain; charset=utf-8"},
      {"swagger-ui-es-bundle-core.js.map", 1571795, "text/plain; charset=utf-8"},
  };
  return files;
}

// The exact script the handler must send for the initializer; its url option points the page at
// /openapi.yaml on this service.
const char initializer[] =
    "window.onload = function() {\n"
    "  window.ui = SwaggerUIBundle({\n"
    "    url: \"/openapi.yaml\",\n"
    "    dom_id: \"#swagger-ui\",\n"
    "    deepLinking: true,\n"
    "    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],\n"
    "    plugins: [SwaggerUIBundle.plugins.DownloadUrl],\n"
    "    layout: \"StandaloneLayout\"\n"
    "  });\n"
    "};\n";

// Runs the handler synchronously on a fresh recorder and returns that recorder, so callers read
// the status, headers and body afterwards.
testing::ResponseRecorder get(const http::Handler& handler, const std::string& target,
                              const std::string& method = "GET") {
  testing::ResponseRecorder w;
  http::Request r = testing::MakeTestRequest(method, target);
  handler(w, r);
  return w;
}

TEST(SwaggerUIDistTest, HoldsExactlyTheDistributionFilesAsInstalled) {
  std::map<std::string, std::string_view> embedded;
  for (const web::EmbeddedFile& f : web::SwaggerUIDist()) {
    // emplace keeps the first entry for a name and returns false for a repeat, so a file embedded
    // twice fails here instead of being silently merged in the map.
    EXPECT_TRUE(embedded.emplace(std::string(f.name), f.data).second) << "twice: " << f.name;
  }
  std::set<std::string> expected;
  for (const DistFile& f : distFiles()) {
    SCOPED_TRACE(f.name);
    expected.insert(f.name);
    auto it = embedded.find(f.name);
    // ASSERT ends the test at the first missing file, because dereferencing end() on the next
    // lines would be invalid.
    ASSERT_NE(it, embedded.end());
    EXPECT_EQ(it->second.size(), f.size);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print bodies of up to about
    // two megabytes.
    EXPECT_TRUE(it->second == readDistFile(f.name)) << "bytes differ from the npm package's";
  }
  std::set<std::string> names;
  for (const auto& [name, data] : embedded) names.insert(name);
  // With the loop above, this fails on any embedded file the table does not list, so the embedded
  // set must match exactly rather than merely contain the table.
  EXPECT_EQ(names, expected);
}

class SwaggerUIHandlerTest : public ::testing::Test {
 protected:
  // The fixture builds the handler once per test, and each loop reuses it for every target.
  http::Handler handler = swaggerUIHandler();
};

TEST_F(SwaggerUIHandlerTest, ServesEachDistributionFileWithItsContentType) {
  for (const DistFile& f : distFiles()) {
    if (f.name == "swagger-initializer.js") continue;  // replaced; see below
    SCOPED_TRACE(f.name);
    // The page is served for the mount point itself; its own name redirects.
    testing::ResponseRecorder w = get(handler, f.name == "index.html" ? "" : f.name);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), f.contentType);
    EXPECT_EQ(w.body.size(), f.size);
    EXPECT_TRUE(w.body == readDistFile(f.name)) << "bytes differ from the npm package's";
  }
}

TEST_F(SwaggerUIHandlerTest, AnswersTheInitializerWithTheBuiltInScript) {
  // The second target adds a query string, and the answer must not depend on it.
  for (const char* target : {"swagger-initializer.js", "swagger-initializer.js?v=5.18.2&x"}) {
    SCOPED_TRACE(target);
    testing::ResponseRecorder w;
    // Headers set before the call: the handler must replace both Content-Type values with its
    // single value rather than add to them.
    w.header().Set("Content-Type", "text/plain");
    w.header().Add("Content-Type", "text/html");
    http::Request r = testing::MakeTestRequest("GET", target);
    handler(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/javascript"});
    // A single field in all means the handler sends Content-Type and nothing else.
    EXPECT_EQ(w.SentHeader().fields().size(), 1u);
    EXPECT_EQ(w.body, initializer);
    // The built-in script is 301 bytes against the distribution's 539, so the two bodies cannot be
    // confused.
    EXPECT_EQ(w.body.size(), 301u);
  }
}

TEST_F(SwaggerUIHandlerTest, InitializerPassesTheOptionsInOrder) {
  std::string body = get(handler, "swagger-initializer.js").body;
  // Every byte must be a newline or printable ASCII, 0x20 through 0x7e.
  for (char c : body) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "not printable ASCII";
  const std::vector<std::string> options = {
      "url: \"/openapi.yaml\"",
      "dom_id: \"#swagger-ui\"",
      "deepLinking: true",
      "presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset]",
      "plugins: [SwaggerUIBundle.plugins.DownloadUrl]",
      "layout: \"StandaloneLayout\"",
  };
  // Each option is searched for from just past the previous match, so the list passes only when
  // all six follow the SwaggerUIBundle call in this order; if layout came before url, the search
  // for layout would start after url and fail.
  size_t from = body.find("window.ui = SwaggerUIBundle({");
  ASSERT_NE(from, std::string::npos);
  for (const std::string& option : options) {
    size_t at = body.find(option, from);
    ASSERT_NE(at, std::string::npos) << option << " missing or out of order";
    from = at + option.size();
  }
  // rfind with start position 0 can only match at the beginning, so this checks a prefix.
  EXPECT_EQ(body.rfind("window.onload = ", 0), 0u);
}

TEST_F(SwaggerUIHandlerTest, OtherSpellingsOfTheInitializerGoToTheFileServer) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"Swagger-Initializer.js", 404, ""},
      {"SWAGGER-INITIALIZER.JS", 404, ""},
      {"swagger-initializer.js/", 301, "../swagger-initializer.js"},
      {"swagger-initializer.js/?v=1", 301, "../swagger-initializer.js?v=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testing::ResponseRecorder w = get(handler, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

// The distribution's own initializer points at an example document on
// another site; no spelling of its name may reach it.
TEST_F(SwaggerUIHandlerTest, DistributionInitializerIsNeverServed) {
  std::string original = readDistFile("swagger-initializer.js");
  // Confirms the distribution's own initializer is the 539-byte file, so a 200 whose body is the
  // 301-byte built-in script cannot be that file.
  ASSERT_EQ(original.size(), 539u);
  // A leading slash, an escaped slash, "./" and "x/.." all name the same file as the plain target,
  // and each must get the built-in script.
  for (const char* target : {"swagger-initializer.js", "/swagger-initializer.js", "%2Fswagger-initializer.js",
                             "./swagger-initializer.js", "x/../swagger-initializer.js"}) {
    SCOPED_TRACE(target);
    testing::ResponseRecorder w = get(handler, target);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body, initializer);
  }
}

}  // namespace
}  // namespace tolvane
