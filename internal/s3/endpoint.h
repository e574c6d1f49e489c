// Where an S3-compatible store answers: an http:// or https:// URL with a
// host and a port, addressed path-style (the bucket is the first path
// element). Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/result.h"

namespace tolvane::s3 {

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets
  int port = 0;
  // scheme://host:port, with which every request URL begins.
  std::string base() const;
  // The Host header: host, with ":port" unless the port is the scheme's own.
  std::string hostHeader() const;
};

// Reads url: scheme http or https, a host, an explicit port from 1 to
// 65535, and nothing after it but an optional "/". Anything else is an
// error whose text says what is wrong (never echoing user information).
Result<Endpoint> ParseEndpoint(std::string_view url);

}  // namespace tolvane::s3
