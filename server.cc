// The artifact endpoints: each validates the id, calls the store once (plus
// the exists-check of an upload), writes the whole response and exactly one
// log record. Bodies stream in both directions; no artifact is held in memory.
#include "server.h"

#include <string>
#include <utility>

#include "internal/http/plain_error.h"
#include "internal/log/logger.h"

namespace tolvane {

const char* const ArtifactIDPattern = "^[A-Za-z0-9_@-]{1,128}$";

namespace {

constexpr size_t maxArtifactIDLength = 128;
const std::string defaultContentType = "application/octet-stream";

// The characters of ArtifactIDPattern's class, checked by hand: every
// request checks an id, and a regular expression costs more than the rest
// of a small request's own work.
bool isArtifactIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '-';
}

// Closes the file that Get hands over at once; a failure to close changes
// nothing about the answer. An artifact whose file could not be opened is
// there all the same.
bool artifactExists(Store& store, const std::string& id) {
  Store::GetResult got = store.Get(id);
  if (got.found) (void)got.file.Close();
  return got.found || !got.err.ok();
}

// Answers an upload that a limit refused, before or while its body was
// read. The connection closes after the answer: the rest of the body is
// never read.
void refuseUpload(http::ResponseWriter& w, const std::string& id, const UploadBudget& budget,
                  ServiceMetrics* metrics) {
  const bool tooLarge = budget.refused() == Refusal::TooLarge;
  log::Warn(tooLarge ? "artifact upload rejected: too large" : "artifact upload rejected: store full",
            {log::Str("id", id), log::Int("limit_bytes", budget.LimitBytes())});
  if (metrics) (tooLarge ? metrics->refusedTooLarge : metrics->refusedStoreFull).Add();
  w.header().Set("Connection", "close");
  if (tooLarge) {
    http::PlainError(w, "artifact too large", 413);
  } else {
    http::PlainError(w, "insufficient storage", 507);
  }
}

class artifactServer : public api::ServerInterface {
 public:
  artifactServer(Store& store, ArtifactServerOptions options) : store(store), options(options) {}

  void UploadArtifact(http::ResponseWriter& w, http::Request& r, api::UploadArtifactParams params) override {
    const std::string& id = params.Id;
    // Rejected before the body is touched: nothing of it is read or stored.
    if (!IsValidArtifactID(id)) {
      log::Warn("artifact upload rejected: invalid id", {log::Str("id", id)});
      http::PlainError(w, "missing or invalid id", 400);
      return;
    }

    // Checks of request headers that refuse an upload before its body go
    // here: after the id, before the limits.

    // The limits come last before the body: a declared length is refused
    // or reserved now, a chunked body as it arrives.
    UploadBudget budget(options.limits, r.contentLength);
    if (budget.Admit() != Refusal::None) {
      refuseUpload(w, id, budget, options.metrics);
      return;
    }

    // A reference, not a copy: the request's header outlives the upload.
    const std::string& given = r.header.Get("Content-Type");
    const std::string& contentType = given.empty() ? defaultContentType : given;

    // Decided from the state before this upload; nothing is held until Put.
    const bool overwrite = artifactExists(store, id);

    if (options.metrics) options.metrics->uploadsInProgress.Add();
    Store::PutResult put = store.Put(id, budget.Body(*r.body), contentType);
    if (options.metrics) options.metrics->uploadsInProgress.Sub();
    if (put.err && budget.refused() != Refusal::None) {
      refuseUpload(w, id, budget, options.metrics);
      return;
    }
    if (put.err) {
      log::Error("artifact upload failed", {log::Str("id", id), log::Err("error", put.err)});
      http::PlainError(w, "failed to store artifact", 500);
      return;
    }
    budget.Stored(put.value);

    log::Info("artifact uploaded",
              {log::Str("id", id), log::Int("size_bytes", put.value), log::Bool("overwrite", overwrite)});
    w.WriteHeader(overwrite ? 200 : 201);
  }

  void GetArtifact(http::ResponseWriter& w, http::Request& r, api::GetArtifactParams params) override {
    const std::string& id = params.Id;
    if (!IsValidArtifactID(id)) {
      log::Warn("artifact download rejected: invalid id", {log::Str("id", id)});
      http::PlainError(w, "missing or invalid id", 400);
      return;
    }

    Store::GetResult got = store.Get(id);
    // Not a 404: the artifact is there, and a client that retries a 500
    // may well get it.
    if (!got.err.ok()) {
      log::Error("artifact download failed", {log::Str("id", id), log::Err("error", got.err)});
      http::PlainError(w, "failed to open artifact", 500);
      return;
    }
    if (!got.found) {
      log::Info("artifact download rejected: not found", {log::Str("id", id)});
      http::PlainError(w, "artifact not found", 404);
      return;
    }
    // Owned from here; closed on every way out when it goes out of scope.
    io::File file = std::move(got.file);

    w.header().Set("Content-Type", got.contentType);
    // The status (200) goes out with the body; the server frames it with the
    // file's size and, for HEAD, only counts.
    // The store opens the file at its start.
    http::SendFileResult sent = w.SendFileFromStart(file.fd());
    // HEAD counts what it would have sent; nothing went out.
    if (options.metrics && r.method != "HEAD") options.metrics->sentBytes.Add(static_cast<uint64_t>(sent.value));
    if (sent.err) {
      log::Error("failed to write artifact to response", {log::Str("id", id), log::Err("error", sent.err)});
      return;
    }
    log::Info("artifact downloaded", {log::Str("id", id), log::Int("size_bytes", sent.value)});
  }

 private:
  Store& store;
  const ArtifactServerOptions options;
};

}  // namespace

bool IsValidArtifactID(std::string_view id) {
  if (id.empty() || id.size() > maxArtifactIDLength) return false;
  for (char c : id) {
    if (!isArtifactIDChar(c)) return false;
  }
  return true;
}

std::unique_ptr<api::ServerInterface> NewArtifactServer(Store& store) {
  return NewArtifactServer(store, ArtifactServerOptions{});
}

std::unique_ptr<api::ServerInterface> NewArtifactServer(Store& store, ArtifactServerOptions options) {
  return std::make_unique<artifactServer>(store, options);
}

}  // namespace tolvane
