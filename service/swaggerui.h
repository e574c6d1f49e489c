// The API description document and the interactive API browser: the OpenAPI
// document served from memory, and Swagger UI's distribution with a start-up
// script of our own. Safe for concurrent use: everything served is read-only.
#pragma once

#include <string_view>

#include "internal/http/response_writer.h"

namespace tolvane {

// The OpenAPI document (openapi.yaml) as built into the executable.
std::string_view OpenAPIDocument();

// Handler for GET /openapi.yaml: the document as "application/yaml".
void handleOpenAPISpec(http::ResponseWriter& w, http::Request& r);

// The document as it stands with access control on: both operations ask
// for a bearer token and list the 401 and 403 answers, the 400 answers say
// they also cover a malformed Authorization field, and the components
// declare the bearer scheme. Everything else is OpenAPIDocument's, byte for
// byte. Made once, on first use; empty when OpenAPIDocument lacks a place
// this needs (the tests catch that).
std::string_view BearerOpenAPIDocument();

// Handler for GET /openapi.yaml with access control on: BearerOpenAPIDocument
// as "application/yaml".
void handleBearerOpenAPISpec(http::ResponseWriter& w, http::Request& r);

// Handler for the paths below the browser's mount point, with the mount
// prefix already stripped: "swagger-initializer.js" gets the built-in script
// that points Swagger UI at /openapi.yaml, every other path goes to a static
// file server over the embedded distribution.
http::Handler swaggerUIHandler();

}  // namespace tolvane
