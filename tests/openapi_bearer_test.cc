// The document as served with access control on: the repository file with
// the bearer scheme, each operation's security requirement and its 401 and
// 403 answers added and the 400 and purpose lines reworded, and nothing
// else changed; served by its own handler.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/swaggerui.h"
#include "tests/support/response_recorder.h"
#include "tests/support/yaml.h"

namespace tolvane {
namespace {

using Keys = std::vector<std::string>;
using Node = testing::YAMLNode;

TEST(OpenAPIBearerTest, EverythingPlainIsKeptAndTheAdditionsAreWhereTheyBelong) {
  ASSERT_FALSE(BearerOpenAPIDocument().empty()) << "the plain document lacks a place the additions need";
  // Both documents are flattened into key-path → value maps, so each scalar of the plain document
  // can be looked up in the bearer one.
  std::map<std::string, std::string> plain = testing::FlattenYAML(testing::ParseYAML(OpenAPIDocument()));
  std::map<std::string, std::string> bearer = testing::FlattenYAML(testing::ParseYAML(BearerOpenAPIDocument()));
  for (const auto& [key, value] : plain) {
    ASSERT_TRUE(bearer.count(key)) << key;
    // The last character of the plain text is dropped and the clause appended, so "Bad request."
    // becomes "Bad request, or the Authorization header is not one bearer credential."
    if (key.ends_with(".400.description")) {
      EXPECT_EQ(bearer[key], value.substr(0, value.size() - 1) +
                                 ", or the Authorization header is not one bearer credential.") << key;
    } else {
      EXPECT_EQ(bearer[key], value) << key;
    }
  }
  std::vector<std::string> added;
  for (const auto& [key, value] : bearer) {
    if (!plain.count(key)) added.push_back(key);
  }
  // Any key the bearer document adds outside the security requirements, the 401 and 403 answers of
  // both operations, and the scheme fails the test.
  for (const std::string& key : added) {
    const bool expected = key.starts_with("paths./artifact.get.security") ||
                          key.starts_with("paths./artifact.post.security") ||
                          key.starts_with("paths./artifact.get.responses.401") ||
                          key.starts_with("paths./artifact.get.responses.403") ||
                          key.starts_with("paths./artifact.post.responses.401") ||
                          key.starts_with("paths./artifact.post.responses.403") ||
                          key.starts_with("components.securitySchemes");
    EXPECT_TRUE(expected) << key;
  }
}

TEST(OpenAPIBearerTest, SchemeRequirementsAndAnswers) {
  Node doc = testing::ParseYAML(BearerOpenAPIDocument());
  const Node& scheme = doc.Child("components").Child("securitySchemes").Child("bearerToken");
  EXPECT_EQ(scheme.Child("type").value, "http");
  EXPECT_EQ(scheme.Child("scheme").value, "bearer");
  // Keys() keeps document order, so the schemes must come after the parameters.
  EXPECT_EQ(doc.Child("components").Keys(), (Keys{"parameters", "securitySchemes"}));
  struct {
    const char* method;
    Keys statuses;
    const char* scope;
  } cases[] = {
      {"get", {"\"200\"", "\"400\"", "\"401\"", "\"403\"", "\"404\""}, "read"},
      {"post", {"\"201\"", "\"200\"", "\"400\"", "\"401\"", "\"403\"", "\"500\""}, "write"},
  };
  for (const auto& c : cases) {
    const Node& op = doc.Child("paths").Child("/artifact").Child(c.method);
    EXPECT_EQ(op.Child("responses").Keys(), c.statuses) << c.method;
    const Node& security = op.Child("security");
    // One requirement holding one scheme, bearerToken, with an empty scope list.
    ASSERT_EQ(security.children.size(), 1u);
    ASSERT_EQ(security.children[0].children.size(), 1u);
    EXPECT_EQ(security.children[0].children[0].key, "bearerToken");
    EXPECT_EQ(security.children[0].children[0].value, "[]");
    for (const char* status : {"\"401\"", "\"403\""}) {
      const Node& r = op.Child("responses").Child(status);
      EXPECT_EQ(r.Keys(), (Keys{"description", "headers", "content"})) << c.method << status;
      EXPECT_EQ(r.Child("headers").Keys(), Keys{"WWW-Authenticate"});
      EXPECT_EQ(r.Child("content").Keys(), Keys{"text/plain"});
    }
    // Each 403 answer names the scope its operation needs: read for get, write for post.
    EXPECT_NE(op.Child("responses").Child("\"403\"").Child("description").value.find(std::string(c.scope) + " scope"),
              std::string::npos);
  }
  const Node& purpose = doc.Child("info").Child("description");
  // The purpose is a three-line block whose middle line now speaks of the bearer token.
  ASSERT_EQ(purpose.block.size(), 3u);
  EXPECT_EQ(purpose.block[1].find("no authentication"), std::string::npos);
  EXPECT_NE(purpose.block[1].find("bearer token"), std::string::npos);
}

TEST(OpenAPIBearerTest, LayoutStaysThePlainDocuments) {
  std::string_view text = BearerOpenAPIDocument();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // No tabs, no blank lines, no trailing spaces, and a final newline: the layout of the plain
  // document.
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n"), std::string_view::npos);
  EXPECT_EQ(text.find(" \n"), std::string_view::npos);
  EXPECT_TRUE(text.starts_with("openapi: 3.1.0\n"));
}

TEST(OpenAPIBearerTest, HandlerServesItAsYAML) {
  testing::ResponseRecorder w;
  http::Request r = testing::MakeTestRequest("GET", "/openapi.yaml");
  // The handler answers with the same text the tests above parsed, as application/yaml.
  handleBearerOpenAPISpec(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/yaml");
  EXPECT_EQ(w.body, BearerOpenAPIDocument());
}

}  // namespace
}  // namespace tolvane
