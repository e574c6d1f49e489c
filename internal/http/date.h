// The date format of HTTP headers ("Date", "Last-Modified"): IMF-fixdate,
// as in "Sun, 06 Nov 1994 08:49:37 GMT". Pure function; safe for
// concurrent use.
#pragma once

#include <chrono>
#include <string>

namespace tolvane::http {

std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace tolvane::http
