// The request tables shared by the HTTP server tests and the split-point
// tests: the response framing cases (a request, how the handler answers,
// what the client must receive) and the framings two parsers could read
// differently.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/http/response_writer.h"

namespace tolvane::testing {

struct FramingCase {
  const char* name;
  std::string request;
  std::function<void(http::ResponseWriter&)> respond;
  int status;
  std::string contentLength;  // "" when none is expected
  bool chunked;
  std::string body;
  bool closes;  // the server ends the connection after the response
};

// The response framing rules: body size, flushes, HEAD, 1xx/204/304,
// HTTP/1.0 and Connection: close.
std::vector<FramingCase> ResponseFramingCases();

// Fields and body that follow AmbiguousFramingHead in a request the server
// must refuse before a handler sees it.
struct AmbiguousFramingCase {
  const char* name;
  std::string fieldsAndBody;
};
inline const std::string AmbiguousFramingHead = "POST /upload HTTP/1.1\r\nHost: x\r\n";
std::vector<AmbiguousFramingCase> AmbiguousFramingCases();

}  // namespace tolvane::testing
