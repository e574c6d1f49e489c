#include "service/token_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/access/token.h"
#include "internal/http/authorization.h"
#include "internal/log/logger.h"

namespace tolvane {

namespace {

// More than any token a client would send; input past it is refused.
constexpr size_t maxInputBytes = 64 * 1024;

}  // namespace

int PrintNewToken() {
  Result<std::string> token = access::NewToken();
  Result<std::string> hash = token.err ? Result<std::string>{} : access::TokenHash(token.value);
  if (Error err = token.err ? token.err : hash.err) {
    log::Error("failed to make a token", {log::Err("error", err)});
    return 1;
  }
  std::printf("%s\n%s\n", token.value.c_str(), hash.value.c_str());
  return 0;
}

int PrintTokenHash() {
  std::string input;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Error("failed to read the token", {log::Err("error", MakeErrno(errno))});
      return 1;
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
    if (input.size() > maxInputBytes) break;
  }
  if (input.ends_with('\n')) input.pop_back();
  if (input.ends_with('\r')) input.pop_back();
  // The rule a request's Authorization field is held to, so that every
  // hash printed here belongs to a token that can be sent. The record
  // never holds the input.
  const std::string field = "Bearer " + input;
  const http::BearerCredential parsed = http::ParseBearer({&field, 1});
  if (input.size() > maxInputBytes || parsed.state != http::BearerCredential::State::Present ||
      parsed.token.size() != input.size()) {
    log::Error("no token on standard input",
               {log::Str("want", "one line of A-Z a-z 0-9 - . _ ~ + / followed by any number of =")});
    return 1;
  }
  Result<std::string> hash = access::TokenHash(input);
  if (hash.err) {
    log::Error("failed to hash the token", {log::Err("error", hash.err)});
    return 1;
  }
  std::printf("%s\n", hash.value.c_str());
  return 0;
}

}  // namespace tolvane
