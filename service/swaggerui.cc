// Serves the embedded OpenAPI document and Swagger UI. All data is built in
// and read-only; the handlers keep no state between requests and take no
// lock, so any number may run at once.
#include "service/swaggerui.h"

#include <optional>
#include <string>

#include "internal/fileserver/file_server.h"
#include "web/embedded.h"

namespace tolvane {
namespace {

// Replaces the distribution's own swagger-initializer.js, which points at an
// example document elsewhere.
constexpr std::string_view initializerScript = R"js(window.onload = function() {
  window.ui = SwaggerUIBundle({
    url: "/openapi.yaml",
    dom_id: "#swagger-ui",
    deepLinking: true,
    presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
    plugins: [SwaggerUIBundle.plugins.DownloadUrl],
    layout: "StandaloneLayout"
  });
};
)js";

constexpr std::string_view initializerName = "swagger-initializer.js";

// The distribution with our initializer under its name, so that paths which
// reach the file server without being spelled exactly (such as an encoded
// leading slash) still never get the original, which loads a document from
// another site. Never freed: connection threads may still serve from it
// while the process exits.
const fileserver::FileTree* distributionTree() {
  static const fileserver::FileTree* tree = [] {
    auto* t = new fileserver::FileTree();
    for (const web::EmbeddedFile& f : web::SwaggerUIDist()) {
      t->emplace(f.name, f.name == initializerName ? initializerScript : f.data);
    }
    return t;
  }();
  return tree;
}

// What access control adds to the document, placed by the text around it
// so that the rest stays the repository file's bytes.
constexpr std::string_view plainPurpose =
    "    Meant for trusted, local-only infrastructure: it has no TLS and no authentication.\n";
constexpr std::string_view bearerPurpose =
    "    Meant for trusted infrastructure: it has no TLS; requests to /artifact need a bearer token whose scopes "
    "cover the id.\n";
constexpr std::string_view operationParameters =
    "      parameters:\n        - $ref: \"#/components/parameters/ArtifactId\"\n";
constexpr std::string_view operationSecurity = "      security:\n        - bearerToken: []\n";
constexpr std::string_view plainBadRequest = "          description: The `id` query parameter is missing or invalid.\n";
constexpr std::string_view bearerBadRequest =
    "          description: The `id` query parameter is missing or invalid, or the Authorization header is not "
    "one bearer credential.\n";
constexpr std::string_view badRequestKey = "        \"400\":\n";
// The 401 and 403 answers of an operation that needs scope ("read" or
// "write").
std::string refusalsFor(std::string_view scope) {
  return R"yaml(        "401":
          description: No token was sent and anonymous access does not cover the request, or the token is not known.
          headers:
            WWW-Authenticate:
              description: The bearer challenge; error="invalid_token" when the token is not known.
              schema:
                type: string
          content:
            text/plain:
              schema:
                type: string
        "403":
          description: The token is known but has no )yaml" +
         std::string(scope) + R"yaml( scope for this id.
          headers:
            WWW-Authenticate:
              description: The bearer challenge, with error="insufficient_scope".
              schema:
                type: string
          content:
            text/plain:
              schema:
                type: string
)yaml";
}
constexpr std::string_view securitySchemes = R"yaml(  securitySchemes:
    bearerToken:
      type: http
      scheme: bearer
      description: |-
        A token made by `tolvane token`, whose hash the service's token file lists with the token's scopes.
        read:PATTERN allows downloads and write:PATTERN uploads of the ids PATTERN covers.
)yaml";

// Replaces each of exactly `count` occurrences of from in doc with to; false
// when doc holds another number of them.
bool replaceEach(std::string& doc, std::string_view from, std::string_view to, size_t count) {
  size_t found = 0;
  for (size_t at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size())) {
    doc.replace(at, from.size(), to);
    ++found;
  }
  return found == count;
}

std::optional<std::string> withBearerSecurity(std::string_view plain) {
  std::string doc(plain);
  std::string secured = std::string(operationSecurity) + std::string(operationParameters);
  if (!replaceEach(doc, plainPurpose, bearerPurpose, 1) ||
      !replaceEach(doc, operationParameters, secured, 2) ||
      !replaceEach(doc, plainBadRequest, bearerBadRequest, 2)) {
    return std::nullopt;
  }
  // The refusals follow each operation's 400 answer, before the next
  // answer or the end of the responses, whichever comes first.
  size_t at = 0;
  // The download's come first, then the upload's.
  for (const std::string& answers : {refusalsFor("read"), refusalsFor("write")}) {
    at = doc.find(badRequestKey, at);
    if (at == std::string::npos) return std::nullopt;
    at += badRequestKey.size();
    // The next line indented no deeper than the status keys.
    for (;;) {
      size_t end = doc.find('\n', at);
      if (end == std::string::npos) return std::nullopt;
      at = end + 1;
      size_t indent = doc.find_first_not_of(' ', at);
      if (indent == std::string::npos || indent - at <= 8) break;
    }
    doc.insert(at, answers);
    at += answers.size();
  }
  if (doc.find(badRequestKey, at) != std::string::npos) return std::nullopt;
  // The components come last in the document.
  size_t components = doc.rfind("\ncomponents:\n");
  if (components == std::string::npos) return std::nullopt;
  for (size_t line = doc.find('\n', components + 1); line + 1 < doc.size(); line = doc.find('\n', line + 1)) {
    if (doc[line + 1] != ' ') return std::nullopt;
  }
  doc += securitySchemes;
  return doc;
}

}  // namespace

std::string_view OpenAPIDocument() { return web::OpenAPIYAML(); }

std::string_view BearerOpenAPIDocument() {
  // Never freed: connection threads may still serve it while the process exits.
  static const std::string* doc = new std::string(withBearerSecurity(OpenAPIDocument()).value_or(""));
  return *doc;
}

void handleBearerOpenAPISpec(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/yaml");
  w.Write(BearerOpenAPIDocument());
}

void handleOpenAPISpec(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/yaml");
  w.Write(OpenAPIDocument());
}

http::Handler swaggerUIHandler() {
  http::Handler files = fileserver::FileServer(distributionTree());
  return [files](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == initializerName) {
      w.header().Set("Content-Type", "application/javascript");
      w.Write(initializerScript);
      return;
    }
    files(w, r);
  };
}

}  // namespace tolvane
