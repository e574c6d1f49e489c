#include "internal/s3/endpoint.h"

#include "internal/text/text.h"

namespace tolvane::s3 {

namespace {

bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string Endpoint::base() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::string Endpoint::hostHeader() const {
  const bool ownPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return ownPort ? host : host + ":" + std::to_string(port);
}

Result<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint e;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {{}, NewError("not a URL: want http://host:port or https://host:port")};
  for (char c : url.substr(0, sep)) e.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (e.scheme != "http" && e.scheme != "https") return {{}, NewError("scheme must be http or https")};
  std::string_view rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return {{}, NewError("only a scheme, a host and a port are allowed: the bucket is a setting of its own")};
  }
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || (!rest.empty() && rest.front() == '[' && rest.back() == ']')) {
    return {{}, NewError("a port is required")};
  }
  std::string_view host = rest.substr(0, colon), port = rest.substr(colon + 1);
  int64_t number = 0;
  if (!text::ParseDecimal(port, number) || number < 1 || number > 65535) {
    return {{}, NewError("port must be a number from 1 to 65535")};
  }
  e.port = static_cast<int>(number);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(text::HexValue(c) >= 0 || c == ':' || c == '.')) return {{}, NewError("bad IPv6 address")};
    }
    e.host = std::string(host);
  } else {
    for (char c : host) {
      char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (!hostChar(l)) return {{}, NewError("bad host name")};
      e.host += l;
    }
  }
  if (e.host.empty()) return {{}, NewError("a host is required")};
  return {e, Error()};
}

}  // namespace tolvane::s3
