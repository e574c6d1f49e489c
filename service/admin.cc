// The admin routes. Probes answer like the service's error answers: a
// line of text and a line feed.
#include "service/admin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/http/plain_error.h"
#include "internal/metrics/exposition.h"

namespace tolvane {

namespace {

// The directory exists and this process may create and remove files in it.
Error checkWritableDir(const std::string& dir) {
  // Fails with the path and errno of the first step that fails: stat, then the directory check,
  // then access.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return MakePathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return MakePathError("stat", dir, ENOTDIR);
  // AT_EACCESS checks with the effective user and group ids, the ones file creation uses; write
  // and search permission on a directory are what creating and removing entries in it need.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return MakePathError("access", dir, errno);
  return Error();
}

}  // namespace

// The first check that fails gives the reason, and an empty function member skips its check;
// shutdown is looked at first, so a draining instance answers without touching the disk.
std::string NotReadyReason(const AdminState& state) {
  if (state.shuttingDown.load()) return "shutting down";
  if (state.apiAccepting && !state.apiAccepting()) return "not accepting connections";
  if (Error err = checkWritableDir(state.contentDir)) return "content directory not usable: " + err.Text();
  if (state.storeReachable && !state.storeReachable()) return "object store unreachable";
  return "";
}

void RegisterAdminRoutes(http::Router& router, AdminState& state) {
  router.HandleFunc("GET /livez", [](http::ResponseWriter& w, http::Request&) { http::PlainError(w, "ok", 200); });
  // Holds state by reference, which is why state must outlive the router.
  router.HandleFunc("GET /readyz", [&state](http::ResponseWriter& w, http::Request&) {
    std::string reason = NotReadyReason(state);
    if (reason.empty()) {
      http::PlainError(w, "ok", 200);
    } else {
      http::PlainError(w, reason, 503);
    }
  });
  router.HandleFunc("GET /metrics", [&state](http::ResponseWriter& w, http::Request&) {
    std::string body;
    // Only a starting capacity; the body grows past it as needed.
    body.reserve(16 * 1024);
    if (state.metrics) state.metrics->Write(body, state.context);
    if (state.storeMetrics) state.storeMetrics(body);
    w.header().Set("Content-Type", std::string(metrics::ExpositionContentType));
    // The whole body is built before anything is written, so its length is known up front.
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.Write(body);
  });
}

}  // namespace tolvane
