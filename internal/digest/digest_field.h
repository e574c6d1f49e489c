// The digest fields of HTTP (RFC 9530) as far as SHA-256 goes: reading the
// sha-256 member of Repr-Digest and Content-Digest, reading whether
// Want-Repr-Digest asks for it, and writing the Repr-Digest value. Fields
// are given as all their lines (http::Header::Values); no lines is a field
// that was not sent. Pure functions; safe for concurrent use.
#pragma once

#include <span>
#include <string>

#include "internal/digest/sha256.h"

namespace tolvane::digest {

struct Sha256Member {
  enum class State {
    Absent,   // no sha-256 member (or no field): nothing to check
    Valid,    // sum holds the digest the sender claims
    Invalid,  // not a Dictionary, or sha-256 is not a byte sequence of 32 bytes
  };
  State state = State::Absent;
  Sha256Sum sum{};  // when Valid
};

// The sha-256 member of a Repr-Digest or Content-Digest field. Members of
// other algorithms and parameters of the member are ignored; the base64 may
// be padded or not.
Sha256Member ParseDigestField(std::span<const std::string> lines);

// True when a Want-Repr-Digest field parses and gives sha-256 an integer
// preference from 1 to 10. False for 0, for any other value, for a field
// without sha-256 and for one that does not parse.
bool WantsSha256(std::span<const std::string> lines);

// The value of a Repr-Digest field for sum: "sha-256=:<padded base64>:".
std::string DigestFieldValue(const Sha256Sum& sum);

}  // namespace tolvane::digest
