// Operations: wiring only; each piece is in its own file.
#include "service/operations.h"

#include <thread>
#include <utility>

#include "service/version.h"

namespace tolvane {

Operations::Operations(const Settings& settings, std::string contentDir)
    : settings(settings),
      stored(settings.maxStoreBytes),
      accounts(&stored, &metrics.artifacts, &metrics.artifactsExpired) {
  admin.contentDir = std::move(contentDir);
  admin.metrics = &metrics;
  admin.context.version = version;
  admin.context.stored = &stored;
  admin.context.artifactLimit = settings.maxArtifactBytes;
}

// authorizer is read when the options are built, so UseTokens has to come first for tokens to be
// checked; otherwise options.authorizer is null.
ArtifactServerOptions Operations::ArtifactOptions() {
  ArtifactServerOptions options;
  options.limits.maxArtifactBytes = settings.maxArtifactBytes;
  options.limits.store = &stored;
  options.limits.received = &metrics.receivedBytes;
  options.metrics = &metrics;
  options.authorizer = authorizer.get();
  return options;
}

void Operations::UseTokens(access::TokenTable table) {
  authorizer = std::make_unique<access::Authorizer>(std::move(table));
  access::Authorizer* a = authorizer.get();
  // The count stays current across reloads because ReloadTokens swaps the table inside this same
  // Authorizer rather than making a new one.
  admin.context.tokenEntries = [a] { return static_cast<int64_t>(a->Entries()); };
}

void Operations::ReloadTokens() {
  // Without UseTokens there is no table to reload, so this does nothing.
  if (!authorizer) return;
  Result<access::TokenTable> read = access::LoadTokenFile(settings.tokenFile);
  // A file that fails to load leaves the previous table in force.
  if (read.err) {
    log::Error("token file not reloaded", {log::Err("error", read.err)});
    return;
  }
  // Counted before the move, since Replace takes read.value.
  const auto entries = static_cast<int64_t>(read.value.entries.size());
  authorizer->Replace(std::move(read.value));
  log::Info("token file loaded", {log::Int("tokens", entries)});
}

void Operations::StartAdmin(const http::Server& api, std::function<void(Error)> failed, io::File passed) {
  // With neither an admin address nor a passed listener, no admin server exists and failed is
  // never called.
  if (settings.adminAddr.empty() && !passed.valid()) return;
  // api is captured by reference, so it must outlive the admin server.
  admin.apiAccepting = [&api] { return api.Accepting(); };
  RegisterAdminRoutes(adminRouter, admin);
  http::Router* router = &adminRouter;
  adminServer = std::make_unique<http::Server>(
      settings.adminAddr, [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); });
  http::Server* server = adminServer.get();
  if (passed.valid()) {
    // On an error here, failed is called on this thread and no serving thread starts.
    if (Error err = server->UseListener(std::move(passed))) {
      failed(err);
      return;
    }
  }
  // The detached thread holds only the raw server pointer, so adminServer must stay alive as long
  // as it serves; whatever ListenAndServe returns goes to failed.
  std::thread([server, failed = std::move(failed)] { failed(server->ListenAndServe()); }).detach();
}

void Operations::UseTls(const tls::Acceptor& acceptor) {
  tlsAcceptor = &acceptor;
  // acceptor is kept by pointer, so it must outlive this object.
  admin.context.tlsFailures = &acceptor.Failures();
}

void Operations::AppendStartupAttrs(std::vector<log::Attr>& attrs) const {
  if (!settings.adminAddr.empty()) attrs.push_back(log::Str("admin_addr", settings.adminAddr));
  if (settings.maxArtifactBytes > 0) attrs.push_back(log::Int("max_artifact_bytes", settings.maxArtifactBytes));
  if (settings.maxStoreBytes > 0) attrs.push_back(log::Int("max_store_bytes", settings.maxStoreBytes));
  if (tlsAcceptor) {
    attrs.push_back(log::Bool("tls", true));
    if (!settings.tlsClientCAFile.empty()) attrs.push_back(log::Bool("tls_client_auth", true));
    // Whether downloads go to the kernel to encrypt (sendfile) or through
    // the library in blocks.
    attrs.push_back(log::Bool("tls_kernel_offload", tlsAcceptor->KernelOffload()));
  }
  // Only endpoint, bucket and prefix are logged; the credentials are not among them.
  if (settings.objectStore()) {
    attrs.push_back(log::Str("s3_endpoint", settings.s3Endpoint));
    attrs.push_back(log::Str("s3_bucket", settings.s3Bucket));
    if (!settings.s3Prefix.empty()) attrs.push_back(log::Str("s3_prefix", settings.s3Prefix));
  }
  if (authorizer) {
    attrs.push_back(log::Str("token_file", settings.tokenFile));
    attrs.push_back(log::Int("tokens", static_cast<int64_t>(authorizer->Entries())));
  }
}

}  // namespace tolvane

namespace tolvane {

// A probe answers within this, so that a store that does not answer makes
// the instance unready rather than the probe time out.
constexpr std::chrono::seconds storeProbeTimeout{2};

void Operations::WatchObjectStore(s3::Client& client) {
  // An Error is true when set, so negating it reports reachable exactly when CheckBucket succeeds;
  // client is captured by reference and must outlive the admin server.
  admin.storeReachable = [&client] { return !client.CheckBucket(storeProbeTimeout); };
  // Captures this, so the metrics are written fresh on each call.
  admin.storeMetrics = [this](std::string& out) { objectStoreMetrics.Write(out); };
}

}  // namespace tolvane
