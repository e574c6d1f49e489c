// Content sniffing: the media type of a resource whose type is unknown,
// judged from its first bytes by the WHATWG MIME Sniffing rules.
// Pure function; safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::fileserver {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t SniffLength = 512;

// A Content-Type for data judged from at most its first SniffLength bytes;
// never empty: "application/octet-stream" when nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace tolvane::fileserver
