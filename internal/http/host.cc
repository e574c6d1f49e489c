// ValidHostValue: the host and port grammar of URIs, checked byte by byte;
// IPv6 literals are handed to inet_pton. No shared state.
#include "internal/http/host.h"

#include <arpa/inet.h>

#include <string>

namespace tolvane::http {

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// unreserved, "%" HEXDIG HEXDIG and, when asked, sub-delims.
bool nameChars(std::string_view s, bool subDelims) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || (subDelims && isSubDelim(c))) continue;
    return false;
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool validFutureLiteral(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  for (size_t i = 1; i < dot; ++i) {
    if (!isHex(s[i])) return false;
  }
  std::string_view rest = s.substr(dot + 1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

// An IPv6 address, optionally with "%25" and a zone of unreserved or
// escaped bytes.
bool validIPv6Literal(std::string_view s) {
  size_t zone = s.find('%');
  if (zone != std::string_view::npos) {
    std::string_view id = s.substr(zone);
    if (!id.starts_with("%25") || id.size() == 3 || !nameChars(id.substr(3), false)) return false;
    s = s.substr(0, zone);
  }
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

}  // namespace

bool ValidHostValue(std::string_view value) {
  std::string_view host = value, port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = value.substr(1, close - 1);
    bool ok = !literal.empty() && (literal[0] == 'v' || literal[0] == 'V') ? validFutureLiteral(literal)
                                                                          : validIPv6Literal(literal);
    if (!ok) return false;
    std::string_view after = value.substr(close + 1);
    if (after.empty()) return true;
    if (after[0] != ':') return false;
    port = after.substr(1);
  } else {
    size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!nameChars(host, true)) return false;
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace tolvane::http
