// Serves the embedded OpenAPI document and Swagger UI. All data is built in
// and read-only; the handlers keep no state between requests and take no
// lock, so any number may run at once.
#include "service/swaggerui.h"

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

}  // namespace

std::string_view OpenAPIDocument() { return web::OpenAPIYAML(); }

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
