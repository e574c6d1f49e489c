// The API description document as built into the executable: its layout
// (lines, indentation, quoting), the keys and values the service relies on,
// in order, and the handler that serves it.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "swaggerui.h"
#include "tests/support/response_recorder.h"

namespace tolvane {
namespace {

// One "key: value" line of the document with the lines nested below it.
// Values are kept exactly as written, quotes included, so the tests see the
// quoting as well as the content. A sequence item ("- key: value") is a
// node with key "-" whose only child is the item's first entry.
struct Node {
  std::string key;
  std::string value;               // raw text after ": ", empty for a parent
  std::vector<std::string> block;  // lines of a literal block, unindented
  std::vector<Node> children;

  // Linear search that returns the first child with this key; when none matches, it records a
  // non-fatal failure and returns a shared empty node, so chained lookups such as
  // child("a").child("b") keep going and report every missing key.
  const Node& child(const std::string& name) const {
    for (const Node& c : children) {
      if (c.key == name) return c;
    }
    ADD_FAILURE() << "no key " << name << " below " << key;
    static const Node none;
    return none;
  }
  // Child keys in document order, which lets the tests check key order as well as presence.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const Node& c : children) out.push_back(c.key);
    return out;
  }
};

// A reader for the small YAML subset the document uses: block mappings,
// sequences of mappings, plain or double-quoted scalars and "|-" blocks.
// Fails the test on anything else, on indentation that is not two spaces
// deeper than the parent, and on a key that appears twice in one mapping.
class Reader {
 public:
  // Splits on '\n' with the newline dropped; a final newline adds no empty last line, because
  // start then equals the size and the loop ends. "a: 1\nb: 2\n" gives two lines.
  explicit Reader(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      lines_.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  // Parses the whole text as one mapping at indent 0 under a synthetic root, whose key only
  // appears in failure messages.
  Node Parse() {
    Node root;
    root.key = "(root)";
    parseChildren(root, 0);
    // Catches lines left unread, for example when a fatal failure stopped parsing early; the
    // message gives a 1-based line number.
    EXPECT_EQ(pos_, lines_.size()) << "unparsed line " << pos_ + 1;
    return root;
  }

 private:
  static int indentOf(const std::string& line) {
    return static_cast<int>(line.find_first_not_of(' '));
  }

  // Reads sibling entries at exactly this indent and returns at the first less indented line,
  // which belongs to an ancestor.
  void parseChildren(Node& parent, int indent) {
    // ASSERT in a helper only returns from that helper, so the loop checks HasFatalFailure itself
    // to avoid reading on after a fatal error.
    while (pos_ < lines_.size() && indentOf(lines_[pos_]) >= indent && !::testing::Test::HasFatalFailure()) {
      const std::string& line = lines_[pos_];
      // A line deeper than this level but not consumed by an entry is a fatal error.
      ASSERT_EQ(indentOf(line), indent) << "line " << pos_ + 1 << ": " << line;
      std::string rest = line.substr(indent);
      Node node;
      // For a sequence item the line is rewritten in place with "- " turned into two spaces, so "
      // - $ref: x" at indent 2 becomes "    $ref: x" and is read as an entry at indent 4 under a
      // node keyed "-". Only that one entry joins the item; a further key at indent 4 would fail
      // the indent check on the next pass.
      if (rest.rfind("- ", 0) == 0) {
        node.key = "-";
        lines_[pos_] = std::string(indent + 2, ' ') + rest.substr(2);
        Node item;
        parseEntry(item, indent + 2);
        node.children.push_back(std::move(item));
      } else {
        parseEntry(node, indent);
      }
      // Keys are compared raw, quotes included; two items of one sequence would both be keyed "-"
      // and so count as repeated.
      for (const Node& sibling : parent.children) {
        EXPECT_NE(sibling.key, node.key) << "repeated key below " << parent.key;
      }
      parent.children.push_back(std::move(node));
    }
  }

  // Consumes one "key: value" line, then any literal block or nested mapping that belongs to it.
  void parseEntry(Node& node, int indent) {
    const std::string line = lines_[pos_].substr(indent);
    // pos_ moves on before the checks, so the messages below print the 1-based number of the line
    // just read.
    ++pos_;
    // The key ends at the first colon, so a key can hold no colon while a value may.
    size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << "line " << pos_ << ": " << line;
    // The colon must end the line or be followed by a space: "title: x" gives key "title" and
    // value "x", "info:" gives an empty value.
    ASSERT_TRUE(colon + 1 == line.size() || line[colon + 1] == ' ') << "line " << pos_ << ": " << line;
    node.key = line.substr(0, colon);
    node.value = colon + 1 < line.size() ? line.substr(colon + 2) : "";
    // A literal block: every following line deeper than the key must sit exactly two spaces deeper
    // and is stored with those spaces removed.
    if (node.value == "|-") {
      while (pos_ < lines_.size() && indentOf(lines_[pos_]) > indent) {
        ASSERT_EQ(indentOf(lines_[pos_]), indent + 2) << "line " << pos_ + 1;
        node.block.push_back(lines_[pos_].substr(indent + 2));
        ++pos_;
      }
      EXPECT_FALSE(node.block.empty()) << node.key;
    } else if (node.value.empty()) {
      parseChildren(node, indent + 2);
      EXPECT_FALSE(node.children.empty()) << "empty mapping " << node.key;
    }
  }

  std::vector<std::string> lines_;
  size_t pos_ = 0;
};

// Reads the file in binary mode relative to the source tree; when the file cannot be read the
// result is empty, which the caller rejects.
std::string readSourceFile(const std::string& relative) {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using Keys = std::vector<std::string>;

class OpenAPIDocumentTest : public ::testing::Test {
 protected:
  // Each test gets its own parse of the embedded document.
  void SetUp() override { doc = Reader(OpenAPIDocument()).Parse(); }
  // The operation for one method under paths, /artifact.
  const Node& op(const std::string& method) const { return doc.child("paths").child("/artifact").child(method); }
  Node doc;
};

TEST(OpenAPIDocumentLayoutTest, EmbeddedBytesAreTheRepositoryFile) {
  std::string file = readSourceFile("openapi.yaml");
  ASSERT_FALSE(file.empty());
  // The executable's copy must be byte for byte the repository's openapi.yaml, so the tests below
  // describe the file that is checked in.
  EXPECT_EQ(OpenAPIDocument(), file);
}

TEST(OpenAPIDocumentLayoutTest, EightyLinesOfSpacesOnlyEndedByLineFeeds) {
  std::string_view text = OpenAPIDocument();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Exactly 80 lines, each ended by a line feed; together with the checks below this rules out
  // tabs, carriage returns, blank lines and trailing spaces, none of which Reader handles.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n"), std::string_view::npos) << "blank line";
  EXPECT_EQ(text.find(" \n"), std::string_view::npos) << "trailing space";
}

TEST_F(OpenAPIDocumentTest, TopLevelAndHeader) {
  EXPECT_EQ(doc.keys(), (Keys{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc.child("openapi").value, "3.1.0");
  const Node& info = doc.child("info");
  EXPECT_EQ(info.keys(), (Keys{"title", "version", "description"}));
  EXPECT_EQ(info.child("title").value, "CI/CD Temporary Tolvane API");
  // Values keep their quotes, so this requires the version to be written quoted.
  EXPECT_EQ(info.child("version").value, "\"1.0.0\"");
  EXPECT_EQ(info.child("description").value, "|-");
  EXPECT_EQ(info.child("description").block.size(), 3u);
}

TEST_F(OpenAPIDocumentTest, OneResourceWithGetThenPost) {
  EXPECT_EQ(doc.child("paths").keys(), Keys{"/artifact"});
  EXPECT_EQ(doc.child("paths").child("/artifact").keys(), (Keys{"get", "post"}));
}

struct OperationCase {
  std::string method;
  Keys fields;
  std::string operation_id;
  std::string summary;
  size_t description_lines;
  Keys statuses;
};

// gtest prints a parameter through this in test names and failure messages, instead of dumping the
// struct's bytes.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.method; }

class OpenAPIOperationTest : public OpenAPIDocumentTest,
                             public ::testing::WithParamInterface<OperationCase> {};

TEST_P(OpenAPIOperationTest, FieldsInOrderAndSharedParameter) {
  const OperationCase& c = GetParam();
  const Node& o = op(c.method);
  EXPECT_EQ(o.keys(), c.fields);
  EXPECT_EQ(o.child("operationId").value, c.operation_id);
  EXPECT_EQ(o.child("summary").value, c.summary);
  EXPECT_EQ(o.child("description").value, "|-");
  EXPECT_EQ(o.child("description").block.size(), c.description_lines);
  const Node& params = o.child("parameters");
  // Exactly one parameter item, and that item has one entry, a $ref to the shared ArtifactId
  // component.
  ASSERT_EQ(params.children.size(), 1u);
  ASSERT_EQ(params.children[0].children.size(), 1u);
  EXPECT_EQ(params.children[0].children[0].key, "$ref");
  EXPECT_EQ(params.children[0].children[0].value, "\"#/components/parameters/ArtifactId\"");
  // Status keys are compared with their quotes, in document order.
  EXPECT_EQ(o.child("responses").keys(), c.statuses);
}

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
  std::string media_type;   // empty: no content
  std::string format;       // empty: no format
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.method << " " << c.status; }

class OpenAPIResponseTest : public OpenAPIDocumentTest,
                            public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(OpenAPIResponseTest, DescriptionAndContent) {
  const ResponseCase& c = GetParam();
  const Node& r = op(c.method).child("responses").child(c.status);
  EXPECT_EQ(r.child("description").value, c.description);
  // An empty media_type stands for a response that has a description and nothing else.
  if (c.media_type.empty()) {
    EXPECT_EQ(r.keys(), Keys{"description"});
    return;
  }
  EXPECT_EQ(r.keys(), (Keys{"description", "content"}));
  const Node& content = r.child("content");
  EXPECT_EQ(content.keys(), Keys{c.media_type});
  const Node& schema = content.child(c.media_type).child("schema");
  // Without a format, the schema must hold type alone.
  if (c.format.empty()) {
    EXPECT_EQ(schema.keys(), Keys{"type"});
  } else {
    EXPECT_EQ(schema.keys(), (Keys{"type", "format"}));
    EXPECT_EQ(schema.child("format").value, c.format);
  }
  EXPECT_EQ(schema.child("type").value, "string");
}

// Both operations share this exact wording for their 400 responses.
const char kBadId[] = "The `id` query parameter is missing or invalid.";

INSTANTIATE_TEST_SUITE_P(
    Responses, OpenAPIResponseTest,
    ::testing::Values(
        ResponseCase{"get", "\"200\"", "Artifact content.", "application/octet-stream", "binary"},
        ResponseCase{"get", "\"400\"", kBadId, "text/plain", ""},
        ResponseCase{"get", "\"404\"", "No artifact exists for this id, or it has expired.", "text/plain", ""},
        ResponseCase{"post", "\"201\"", "A new artifact was created for this id.", "", ""},
        ResponseCase{"post", "\"200\"", "An existing artifact was overwritten and its TTL was reset.", "", ""},
        ResponseCase{"post", "\"400\"", kBadId, "text/plain", ""},
        ResponseCase{"post", "\"500\"", "The artifact could not be stored.", "text/plain", ""}),
    [](const auto& info) {
      // Drops the quotes, "\"404\"" becomes "404", giving the name get404; gtest test names may
      // contain only letters, digits and underscores.
      std::string status = info.param.status.substr(1, 3);
      return info.param.method + status;
    });

TEST_F(OpenAPIDocumentTest, UploadBodyIsRequiredBinary) {
  const Node& body = op("post").child("requestBody");
  EXPECT_EQ(body.keys(), (Keys{"required", "content"}));
  EXPECT_EQ(body.child("required").value, "true");
  EXPECT_EQ(body.child("content").keys(), Keys{"application/octet-stream"});
  const Node& schema = body.child("content").child("application/octet-stream").child("schema");
  // The upload body is required and declared as binary octet-stream, as the download's 200 is.
  EXPECT_EQ(schema.keys(), (Keys{"type", "format"}));
  EXPECT_EQ(schema.child("type").value, "string");
  EXPECT_EQ(schema.child("format").value, "binary");
}

TEST_F(OpenAPIDocumentTest, ArtifactIdIsTheOnlyComponent) {
  const Node& components = doc.child("components");
  EXPECT_EQ(components.keys(), Keys{"parameters"});
  EXPECT_EQ(components.child("parameters").keys(), Keys{"ArtifactId"});
  const Node& id = components.child("parameters").child("ArtifactId");
  EXPECT_EQ(id.keys(), (Keys{"name", "in", "required", "description", "schema"}));
  EXPECT_EQ(id.child("name").value, "id");
  EXPECT_EQ(id.child("in").value, "query");
  EXPECT_EQ(id.child("required").value, "true");
  EXPECT_EQ(id.child("description").value, "Artifact identifier; also used as its on-disk filename.");
  const Node& schema = id.child("schema");
  EXPECT_EQ(schema.keys(), (Keys{"type", "pattern"}));
  EXPECT_EQ(schema.child("type").value, "string");
  // The pattern is kept quoted, backslash-free and anchored at both ends; the tests only compare
  // the raw text.
  EXPECT_EQ(schema.child("pattern").value, "\"^[A-Za-z0-9_@-]{1,128}$\"");
}

// Counts writes, to show the document goes out in one piece.
class CountingRecorder : public testing::ResponseRecorder {
 public:
  // Counts each call, then passes the data on unchanged to the base recorder.
  http::WriteResult Write(std::string_view data) override {
    ++writes;
    return ResponseRecorder::Write(data);
  }
  int writes = 0;
};

TEST(HandleOpenAPISpecTest, WritesTheDocumentAsYAMLInOneWrite) {
  // The second target carries a query string, which must not change the response.
  for (const char* target : {"/openapi.yaml", "/openapi.yaml?format=json&x=1"}) {
    SCOPED_TRACE(target);
    CountingRecorder w;
    // Two earlier Content-Type values must be replaced by one, while an unrelated earlier header
    // stays.
    w.header().Set("Content-Type", "text/html");
    w.header().Add("Content-Type", "text/plain");
    w.header().Set("X-Earlier", "kept");
    http::Request r = testing::MakeTestRequest("GET", target);
    handleOpenAPISpec(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.writes, 1);
    // The handler must not flush the response itself.
    EXPECT_FALSE(w.flushed);
    EXPECT_EQ(w.body, OpenAPIDocument());
    EXPECT_EQ(w.sent_header().Values("Content-Type"), std::vector<std::string>{"application/yaml"});
    EXPECT_EQ(w.sent_header().Get("X-Earlier"), "kept");
    // Two fields: X-Earlier and the single Content-Type.
    EXPECT_EQ(w.sent_header().fields().size(), 2u) << "no header beyond Content-Type";
  }
}

}  // namespace
}  // namespace tolvane
