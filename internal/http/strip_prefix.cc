// StripPrefix: mounts a handler below a path prefix. The returned handler
// holds only its prefix and next; safe for concurrent use when next is.
#include "internal/http/strip_prefix.h"

#include <string_view>
#include <utility>

#include "internal/http/plain_error.h"

namespace tolvane::http {

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view path = r.url.path, raw = r.url.raw_path;
    // The escaped path must agree: "/swag%67er/x" decodes to the prefix but
    // was not sent below it, and "/swagger%2Fx" names no file below it.
    if (!path.starts_with(prefix) || (!raw.empty() && !raw.starts_with(prefix))) {
      NotFound(w);
      return;
    }
    Request inner = r;  // shares r's body stream
    inner.url.path = path.substr(prefix.size());
    if (!raw.empty()) inner.url.raw_path = raw.substr(prefix.size());
    next(w, inner);
  };
}

}  // namespace tolvane::http
