// StripPrefix: mounts a handler below a path prefix. The returned handler
// holds only its prefix and next; safe for concurrent use when next is.
#include "internal/http/strip_prefix.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/http/plain_error.h"

namespace tolvane::http {

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view path = r.url.path, raw = r.url.rawPath;
    // The escaped path must agree: "/swag%67er/x" decodes to the prefix but
    // was not sent below it, and "/swagger%2Fx" names no file below it.
    if (!path.starts_with(prefix) || (!raw.empty() && !raw.starts_with(prefix))) {
      NotFound(w);
      return;
    }
    // The request goes on as it is, with shortened paths, rather than as a
    // copy: its fields may fill a large head. The caller gets its paths back
    // however next ends.
    struct Restore {
      URL& url;
      std::string path, rawPath;
      ~Restore() {
        url.path = std::move(path);
        url.rawPath = std::move(rawPath);
      }
    } restore{r.url, std::move(r.url.path), std::move(r.url.rawPath)};
    r.url.path = restore.path.substr(prefix.size());
    r.url.rawPath = restore.rawPath.empty() ? std::string() : restore.rawPath.substr(prefix.size());
    next(w, r);
  };
}

}  // namespace tolvane::http
