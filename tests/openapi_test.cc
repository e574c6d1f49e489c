// The API description document as built into the executable: its layout
// (lines, indentation, quoting), the keys and values the service relies on,
// in order, and the handler that serves it.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/swaggerui.h"
#include "tests/support/response_recorder.h"
#include "tests/support/source_file.h"
#include "tests/support/yaml.h"

namespace tolvane {
namespace {

using testing::ReadSourceFile;
using Node = testing::YAMLNode;

using Keys = std::vector<std::string>;

class OpenAPIDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { doc = testing::ParseYAML(OpenAPIDocument()); }
  const Node& op(const std::string& method) const { return doc.Child("paths").Child("/artifact").Child(method); }
  Node doc;
};

// Compares the embedded bytes with openapi.yaml read from the source tree. The emptiness assert
// stops the test first if the file could not be read, so an empty embed cannot pass by matching an
// empty read.
TEST(OpenAPIDocumentLayoutTest, EmbeddedBytesAreTheRepositoryFile) {
  std::string file = ReadSourceFile("openapi.yaml");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(OpenAPIDocument(), file);
}

// Exactly 80 line feeds, with the last byte a line feed, means exactly 80 lines and no
// unterminated tail. Any edit to openapi.yaml that changes its line count must update this number.
// The other checks ban tabs, carriage returns, blank lines and spaces before a line feed.
TEST(OpenAPIDocumentLayoutTest, EightyLinesOfSpacesOnlyEndedByLineFeeds) {
  std::string_view text = OpenAPIDocument();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n"), std::string_view::npos) << "blank line";
  EXPECT_EQ(text.find(" \n"), std::string_view::npos) << "trailing space";
}

// Values are compared with their quoting as written: version keeps its double quotes while openapi
// is bare. The description is a block scalar whose indicator "|-" is the value and whose three
// lines sit in block.
TEST_F(OpenAPIDocumentTest, TopLevelAndHeader) {
  EXPECT_EQ(doc.Keys(), (Keys{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc.Child("openapi").value, "3.1.0");
  const Node& info = doc.Child("info");
  EXPECT_EQ(info.Keys(), (Keys{"title", "version", "description"}));
  EXPECT_EQ(info.Child("title").value, "CI/CD Temporary Tolvane API");
  EXPECT_EQ(info.Child("version").value, "\"1.0.0\"");
  EXPECT_EQ(info.Child("description").value, "|-");
  EXPECT_EQ(info.Child("description").block.size(), 3u);
}

// Keys() is compared as an ordered list, so this checks that get comes before post as well as that
// no other path or method exists.
TEST_F(OpenAPIDocumentTest, OneResourceWithGetThenPost) {
  EXPECT_EQ(doc.Child("paths").Keys(), Keys{"/artifact"});
  EXPECT_EQ(doc.Child("paths").Child("/artifact").Keys(), (Keys{"get", "post"}));
}

// One row per operation: the keys it must have in order, its scalar fields, the number of lines in
// its description block, and its response status keys as written, quotes included.
struct OperationCase {
  std::string method;
  Keys fields;
  std::string operationId;
  std::string summary;
  size_t descriptionLines;
  Keys statuses;
};

// Gives gtest the method as a short label for a failing row instead of a byte dump of the struct.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.method; }

class OpenAPIOperationTest : public OpenAPIDocumentTest,
                             public ::testing::WithParamInterface<OperationCase> {};

// Both operations must reference the shared ArtifactId component rather than declare the parameter
// inline. So parameters is a one-item sequence whose item is a map holding only $ref, with the ref
// string keeping its quotes. The ASSERTs stop the test before children are indexed when a count
// differs.
TEST_P(OpenAPIOperationTest, FieldsInOrderAndSharedParameter) {
  const OperationCase& c = GetParam();
  const Node& o = op(c.method);
  EXPECT_EQ(o.Keys(), c.fields);
  EXPECT_EQ(o.Child("operationId").value, c.operationId);
  EXPECT_EQ(o.Child("summary").value, c.summary);
  EXPECT_EQ(o.Child("description").value, "|-");
  EXPECT_EQ(o.Child("description").block.size(), c.descriptionLines);
  const Node& params = o.Child("parameters");
  ASSERT_EQ(params.children.size(), 1u);
  ASSERT_EQ(params.children[0].children.size(), 1u);
  EXPECT_EQ(params.children[0].children[0].key, "$ref");
  EXPECT_EQ(params.children[0].children[0].value, "\"#/components/parameters/ArtifactId\"");
  EXPECT_EQ(o.Child("responses").Keys(), c.statuses);
}

// The name generator labels each instance by its method, so failures read as .../get or .../post.
// Status lists are in document order, so post's 201 must precede its 200.
INSTANTIATE_TEST_SUITE_P(
    Operations, OpenAPIOperationTest,
    ::testing::Values(
        OperationCase{"get",
                      {"operationId", "summary", "description", "parameters", "responses"},
                      "getArtifact",
                      "Download an artifact",
                      2,
                      {"\"200\"", "\"400\"", "\"404\""}},
        OperationCase{"post",
                      {"operationId", "summary", "description", "parameters", "requestBody", "responses"},
                      "uploadArtifact",
                      "Upload or overwrite an artifact",
                      2,
                      {"\"201\"", "\"200\"", "\"400\"", "\"500\""}}),
    [](const auto& info) { return info.param.method; });

struct ResponseCase {
  std::string method;
  std::string status;       // as written, quotes included
  std::string description;
  std::string mediaType;   // empty: no content
  std::string format;       // empty: no format
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.method << " " << c.status; }

class OpenAPIResponseTest : public OpenAPIDocumentTest,
                            public ::testing::WithParamInterface<ResponseCase> {};

// A row without a media type requires a response holding only a description. Otherwise it requires
// exactly one content type whose schema is a string. The schema carries a format key only when the
// row gives one, as for the GET 200 binary download.
TEST_P(OpenAPIResponseTest, DescriptionAndContent) {
  const ResponseCase& c = GetParam();
  // Status keys are looked up in their quoted form, for example "\"404\"", since that is how the
  // document writes them.
  const Node& r = op(c.method).Child("responses").Child(c.status);
  EXPECT_EQ(r.Child("description").value, c.description);
  if (c.mediaType.empty()) {
    EXPECT_EQ(r.Keys(), Keys{"description"});
    return;
  }
  EXPECT_EQ(r.Keys(), (Keys{"description", "content"}));
  const Node& content = r.Child("content");
  EXPECT_EQ(content.Keys(), Keys{c.mediaType});
  const Node& schema = content.Child(c.mediaType).Child("schema");
  if (c.format.empty()) {
    EXPECT_EQ(schema.Keys(), Keys{"type"});
  } else {
    EXPECT_EQ(schema.Keys(), (Keys{"type", "format"}));
    EXPECT_EQ(schema.Child("format").value, c.format);
  }
  EXPECT_EQ(schema.Child("type").value, "string");
}

// Shared by the GET and POST 400 rows, so both operations must word the invalid-id response
// identically.
const char badId[] = "The `id` query parameter is missing or invalid.";

INSTANTIATE_TEST_SUITE_P(
    Responses, OpenAPIResponseTest,
    ::testing::Values(
        ResponseCase{"get", "\"200\"", "Artifact content.", "application/octet-stream", "binary"},
        ResponseCase{"get", "\"400\"", badId, "text/plain", ""},
        ResponseCase{"get", "\"404\"", "No artifact exists for this id, or it has expired.", "text/plain", ""},
        ResponseCase{"post", "\"201\"", "A new artifact was created for this id.", "", ""},
        ResponseCase{"post", "\"200\"", "An existing artifact was overwritten and its TTL was reset.", "", ""},
        ResponseCase{"post", "\"400\"", badId, "text/plain", ""},
        ResponseCase{"post", "\"500\"", "The artifact could not be stored.", "text/plain", ""}),
    [](const auto& info) {
      // Strips the quotes: "\"404\"" gives substr(1, 3) = "404", so the row is named get404. gtest
      // parameter names may hold only letters, digits and underscores, which the quotes are not.
      std::string status = info.param.status.substr(1, 3);
      return info.param.method + status;
    });

// The upload body is mandatory raw bytes, the same string/binary schema as the GET 200 response.
// required is the unquoted scalar true.
TEST_F(OpenAPIDocumentTest, UploadBodyIsRequiredBinary) {
  const Node& body = op("post").Child("requestBody");
  EXPECT_EQ(body.Keys(), (Keys{"required", "content"}));
  EXPECT_EQ(body.Child("required").value, "true");
  EXPECT_EQ(body.Child("content").Keys(), Keys{"application/octet-stream"});
  const Node& schema = body.Child("content").Child("application/octet-stream").Child("schema");
  EXPECT_EQ(schema.Keys(), (Keys{"type", "format"}));
  EXPECT_EQ(schema.Child("type").value, "string");
  EXPECT_EQ(schema.Child("format").value, "binary");
}

// The pattern must equal ArtifactIDPattern, which the server tests pin, here carrying its YAML
// quotes. The description says the id is also the on-disk filename, and the pattern admits no dot
// or slash.
TEST_F(OpenAPIDocumentTest, ArtifactIdIsTheOnlyComponent) {
  const Node& components = doc.Child("components");
  EXPECT_EQ(components.Keys(), Keys{"parameters"});
  EXPECT_EQ(components.Child("parameters").Keys(), Keys{"ArtifactId"});
  const Node& id = components.Child("parameters").Child("ArtifactId");
  EXPECT_EQ(id.Keys(), (Keys{"name", "in", "required", "description", "schema"}));
  EXPECT_EQ(id.Child("name").value, "id");
  EXPECT_EQ(id.Child("in").value, "query");
  EXPECT_EQ(id.Child("required").value, "true");
  EXPECT_EQ(id.Child("description").value, "Artifact identifier; also used as its on-disk filename.");
  const Node& schema = id.Child("schema");
  EXPECT_EQ(schema.Keys(), (Keys{"type", "pattern"}));
  EXPECT_EQ(schema.Child("type").value, "string");
  EXPECT_EQ(schema.Child("pattern").value, "\"^[A-Za-z0-9_@-]{1,128}$\"");
}

// Counts writes, to show the document goes out in one piece.
class CountingRecorder : public testing::ResponseRecorder {
 public:
  // Counts each call, empty ones included, then forwards to the recorder so the body and headers
  // are still captured.
  http::WriteResult Write(std::string_view data) override {
    ++writes;
    return ResponseRecorder::Write(data);
  }
  int writes = 0;
};

// Runs once without and once with a query string; the response must be identical, so a format=json
// query changes nothing. The recorder starts with two Content-Type values and one unrelated
// header. Afterwards Content-Type must be the single value application/yaml, and X-Earlier must
// survive. Exactly one Write must occur, and flushed must stay false.
TEST(HandleOpenAPISpecTest, WritesTheDocumentAsYAMLInOneWrite) {
  for (const char* target : {"/openapi.yaml", "/openapi.yaml?format=json&x=1"}) {
    SCOPED_TRACE(target);
    CountingRecorder w;
    w.header().Set("Content-Type", "text/html");
    w.header().Add("Content-Type", "text/plain");
    w.header().Set("X-Earlier", "kept");
    http::Request r = testing::MakeTestRequest("GET", target);
    handleOpenAPISpec(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.writes, 1);
    EXPECT_FALSE(w.flushed);
    EXPECT_EQ(w.body, OpenAPIDocument());
    EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/yaml"});
    EXPECT_EQ(w.SentHeader().Get("X-Earlier"), "kept");
    // The two fields expected are Content-Type and X-Earlier.
    EXPECT_EQ(w.SentHeader().fields().size(), 2u) << "no header beyond Content-Type";
  }
}

}  // namespace
}  // namespace tolvane
