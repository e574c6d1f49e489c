// One HTTP request as the server hands it to a handler. The request and its
// body belong to the connection's thread for the duration of the handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/header.h"
#include "internal/io/reader.h"

namespace tolvane::http {

struct URL {
  std::string path;       // decoded path ("/a b")
  std::string rawPath;   // escaped path as sent ("/a%20b"); empty when absent
  std::string rawQuery;  // query string as sent, without "?"; may be empty

  // rawPath when set, otherwise path escaped.
  std::string EscapedPath() const;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // request target exactly as sent
  URL url;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  std::string host;         // the Host header
  std::string remoteAddr;  // peer "ip:port" ("[::1]:port" for IPv6)
  // The subject common name of the client certificate the connection's
  // transport verified; empty when the client presented none (or the
  // listener asks for none).
  std::string peerCertificateName;
  // The body's declared length: 0 without a body, -1 when chunked.
  int64_t contentLength = 0;
  // The router's pattern that chose the handler ("POST /artifact"); empty
  // before routing and for the router's own answers.
  std::string_view pattern;
  // The body stream; never null. Reading it reports an error when the client
  // goes away before the declared end. The first read sends "100 Continue"
  // when the client asked for it.
  io::Reader* body = nullptr;

  bool ProtoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace tolvane::http
