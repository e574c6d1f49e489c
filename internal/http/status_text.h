// Reason phrases of HTTP status codes, as the status line carries them.
// Pure function; safe for concurrent use.
#pragma once

#include <string_view>

namespace tolvane::http {

// The registered reason phrase of code ("Not Found"), or empty when the
// code has none.
std::string_view StatusText(int code);

}  // namespace tolvane::http
