// The syntax of a Host field value: host[:port] as a URI authority writes
// it, without user information. Pure function; safe for concurrent use.
#pragma once

#include <string_view>

namespace tolvane::http {

// True when value is a registered name or IPv4 address, or a bracketed IPv6
// address (with an optional "%25" zone) or future IP literal, optionally
// followed by ":" and decimal digits. An empty value is valid: a client
// sends one when the target has no authority.
bool ValidHostValue(std::string_view value);

}  // namespace tolvane::http
