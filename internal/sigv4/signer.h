// Request signing with the HMAC-SHA256 scheme that S3-compatible stores
// check (Signature Version 4, header form): the canonical request, the
// string to sign and the Authorization header for one request at one
// moment. It knows requests only, nothing of what they carry. Pure
// functions; safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::sigv4 {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // empty: none
};

struct Header {
  std::string name;
  std::string value;
};

// A query parameter before encoding; a parameter without a value ("?uploads")
// has an empty one.
struct QueryParam {
  std::string name;
  std::string value;
};

// What the payload hash says when the body is not hashed.
inline constexpr std::string_view UnsignedPayload = "UNSIGNED-PAYLOAD";

struct Request {
  std::string method;
  std::string host;  // the Host header's value as sent: host, or host:port
  std::string path;  // the request path exactly as sent, already encoded (EncodePath)
  std::vector<QueryParam> query;
  std::vector<Header> headers;  // further headers that are sent and signed
  std::string payloadHash;      // lower-case hex SHA-256 of the body, or UnsignedPayload
};

struct Scope {
  std::string region;
  std::string service;  // "s3"
};

struct Signed {
  std::string canonicalRequest;
  std::string stringToSign;
  // The headers to send beside the request's own: X-Amz-Date,
  // X-Amz-Content-SHA256, X-Amz-Security-Token (with a session token) and
  // Authorization, in that order.
  std::vector<Header> headers;
  std::string authorization() const;
};

// Signs request at now (whole seconds count).
Signed Sign(const Request& request, const Credentials& credentials, const Scope& scope,
            std::chrono::system_clock::time_point now);

// s with every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" (and "/" when
// keepSlash) written as %XX, upper-case: the encoding the canonical request
// uses for paths and query components.
std::string UriEncode(std::string_view s, bool keepSlash);
// A key's path, encoded for the request line and the canonical request.
inline std::string EncodePath(std::string_view path) { return UriEncode(path, true); }
// The query in canonical form: encoded names and values, sorted by name
// and then value, joined by "&". Also what the request line carries.
std::string CanonicalQuery(const std::vector<QueryParam>& query);

// The hex SHA-256 of data (lower case): the payload hash of a body in memory.
std::string HexSha256(std::string_view data);

}  // namespace tolvane::sigv4
