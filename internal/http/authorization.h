// The Authorization request field in the Bearer scheme (RFC 6750 section
// 2.1): "Bearer", in any case, one or more spaces and a token68 (RFC 9110
// section 11.2). What the token means is not this layer's concern. Pure
// function; safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolvane::http {

struct BearerCredential {
  enum class State {
    Absent,     // no Authorization field
    Malformed,  // not exactly one field holding one Bearer credential
    Present,    // token holds the token68
  };
  State state = State::Absent;
  std::string_view token;  // a view into the field's value when Present
};

// Reads the Authorization field given as all its lines
// (Header::Values("Authorization")). Another scheme, a bad character, a
// missing token, a list of credentials or more than one field is Malformed.
BearerCredential ParseBearer(std::span<const std::string> lines);

}  // namespace tolvane::http
