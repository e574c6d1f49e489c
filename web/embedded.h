// The files built into the executable at build time: Swagger UI's
// distribution and the API description document. Read-only data that lives
// as long as the process; safe for concurrent use.
#pragma once

#include <span>
#include <string_view>

namespace tolvane::web {

struct EmbeddedFile {
  std::string_view name;  // file name in the distribution, no directory
  std::string_view data;  // the file's bytes, unchanged
};

// The 18 files of the Swagger UI distribution.
std::span<const EmbeddedFile> SwaggerUIDist();

// openapi.yaml from the repository root, as it was when built.
std::string_view OpenAPIYAML();

}  // namespace tolvane::web
