// A handler wrapper that removes a path prefix before passing the request on.
#pragma once

#include <string>

#include "internal/http/response_writer.h"

namespace tolvane::http {

// When the decoded path begins with prefix and the escaped path is absent or
// also begins with it, passes the request with prefix removed from both
// paths to next (the paths are as before once next returns or throws);
// otherwise answers 404 "404 page not found".
Handler StripPrefix(std::string prefix, Handler next);

}  // namespace tolvane::http
