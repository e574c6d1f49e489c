// Bearer tokens: making a new one and the hash a token file holds for it.
// Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/digest/sha256.h"
#include "internal/errors/result.h"

namespace tolvane::access {

// What every token this service makes begins with, so that secret scanners
// can find one that leaked.
inline constexpr std::string_view TokenPrefix = "tlv_";

// TokenPrefix and 32 bytes from the kernel's random source in base64url
// without padding (47 characters in all).
Result<std::string> NewToken();

// The digest that stands for token in a token file and in lookups.
Result<digest::Sha256Sum> TokenDigest(std::string_view token);

// "sha256:" and the 64 lower-case hex digits of TokenDigest(token): the
// second field of the token's line.
Result<std::string> TokenHash(std::string_view token);

}  // namespace tolvane::access
