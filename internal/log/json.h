// JSON text pieces used by the logger.
// Pure functions; safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvane::log {

// Appends s as a JSON string (with its quotation marks) to out: " and \ get a
// backslash; \n \r \t; other bytes below 0x20 as \u00xx; each byte that is
// not part of valid UTF-8 as \ufffd; U+2028 and U+2029 escaped; everything
// else, < > & included, unchanged.
void AppendJSONString(std::string& out, std::string_view s);

// RFC 3339 in the process's local time zone, the fraction of the second with
// up to nine digits and trailing zeros trimmed (none when zero); "Z" for UTC,
// otherwise a signed hh:mm offset. The zone comes from TZ (else the system's)
// and is read once; whoever changes TZ later calls tzset() for it to apply.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// The same, appended to out.
void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace tolvane::log
