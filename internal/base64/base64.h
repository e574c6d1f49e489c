// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/"), as digest
// fields and structured-field byte sequences carry it. Pure functions; safe
// for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::base64 {

// bytes encoded with "=" padding to a multiple of four characters.
std::string Encode(std::string_view bytes);

// The bytes text encodes, with its padding complete or left out altogether
// ("YQ==" and "YQ" both give "a"). Bits below the last whole byte need not
// be zero. Fails (nullopt) on any other character, on padding that is
// partial or not at the end, and on a length no encoding has (4n+1).
std::optional<std::string> Decode(std::string_view text);

}  // namespace tolvane::base64
