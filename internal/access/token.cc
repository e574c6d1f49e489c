#include "internal/access/token.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/base64/base64.h"

namespace tolvane::access {

namespace {

constexpr size_t tokenBytes = 32;
constexpr std::string_view hexDigits = "0123456789abcdef";

}  // namespace

Result<std::string> NewToken() {
  std::string bytes(tokenBytes, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int number = errno;
      return {{}, WrapError("getrandom: " + ErrnoText(number), MakeErrno(number))};
    }
    got += static_cast<size_t>(n);
  }
  // base64url (RFC 4648, section 5) without padding: token68 characters only.
  std::string token(TokenPrefix);
  for (char c : base64::Encode(bytes)) {
    if (c == '=') break;
    token += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return {token, Error()};
}

Result<digest::Sha256Sum> TokenDigest(std::string_view token) { return digest::Sha256Of(token); }

Result<std::string> TokenHash(std::string_view token) {
  Result<digest::Sha256Sum> sum = TokenDigest(token);
  if (sum.err) return {{}, sum.err};
  std::string out = "sha256:";
  for (uint8_t b : sum.value) {
    out += hexDigits[b >> 4];
    out += hexDigits[b & 0xf];
  }
  return {out, Error()};
}

}  // namespace tolvane::access
