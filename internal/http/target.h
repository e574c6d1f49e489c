// Splitting a request target into the URL parts a handler sees: the decoded
// path, the path as sent and the raw query. Pure functions; safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/http/request.h"

namespace tolvane::http {

// Fills url (and host, for a target in absolute form "http://host/path").
// False when the target is not a path, "*", an absolute URL or (for
// CONNECT) an authority, or when its path holds a malformed "%" escape.
bool ParseTarget(std::string_view method, std::string_view target, URL& url, std::string& host);

}  // namespace tolvane::http
