// The artifact endpoints: each validates the id, calls the store once (plus
// the exists-check of an upload), writes the whole response and exactly one
// log record. Bodies stream in both directions; no artifact is held in memory.
#include "service/server.h"

#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "internal/digest/digest_field.h"
#include "internal/http/authorization.h"
#include "internal/http/content.h"
#include "internal/http/plain_error.h"
#include "internal/log/logger.h"

namespace tolvane {

namespace {

const std::string defaultContentType = "application/octet-stream";

// Whom an artifact request's records name: the id and, once access
// control has said who is asking, the principal, right after the id.
struct requester {
  const std::string& id;
  const std::string* principal = nullptr;  // null without access control
};

void record(log::Level level, std::string_view msg, const requester& who,
            std::initializer_list<log::Attr> rest = {}) {
  std::array<log::Attr, 6> attrs;
  size_t n = 0;
  attrs[n++] = log::Str("id", who.id);
  if (who.principal) attrs[n++] = log::Str("principal", *who.principal);
  for (const log::Attr& a : rest) attrs[n++] = a;
  log::Default().Log(level, msg, std::span<const log::Attr>(attrs.data(), n));
}

// An artifact whose bytes could not be reached is there all the same
// (Store::Exists).
bool artifactExists(Store& store, const std::string& id) { return store.Exists(id); }

// Answers an upload that a limit refused, before or while its body was
// read. The connection closes after the answer: the rest of the body is
// never read.
void refuseUpload(http::ResponseWriter& w, const requester& who, const UploadBudget& budget,
                  ServiceMetrics* metrics) {
  const bool tooLarge = budget.refused() == Refusal::TooLarge;
  record(log::Level::Warn, tooLarge ? "artifact upload rejected: too large" : "artifact upload rejected: store full",
         who, {log::Int("limit_bytes", budget.LimitBytes())});
  if (metrics) (tooLarge ? metrics->refusedTooLarge : metrics->refusedStoreFull).Add();
  w.header().Set("Connection", "close");
  if (tooLarge) {
    http::PlainError(w, "artifact too large", 413);
  } else {
    http::PlainError(w, "insufficient storage", 507);
  }
}

// The artifact's entity tag: its digest in hex, so that the same bytes
// have the same tag under any id and across overwrites.
std::string etagOf(const digest::Sha256Sum& sum) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string tag(2 + 2 * sum.size(), '"');
  for (size_t i = 0; i < sum.size(); ++i) {
    tag[1 + 2 * i] = hexDigits[sum[i] >> 4];
    tag[2 + 2 * i] = hexDigits[sum[i] & 0xf];
  }
  return tag;
}

bool wantsDigest(const http::Request& r) { return digest::WantsSha256(r.header.Values("Want-Repr-Digest")); }

// Whether a download asks for part of the artifact or sets a condition on
// it; without any of these, and without asking for the digest, it is
// answered exactly as it always was.
bool asksForRangeOrCondition(const http::Request& r) {
  return r.header.Has("Range") || r.header.Has("If-Range") || r.header.Has("If-None-Match") ||
         r.header.Has("If-Match");
}

void refuseDigest(http::ResponseWriter& w, const requester& who, bool mismatch, ServiceMetrics* metrics) {
  record(log::Level::Warn,
         mismatch ? "artifact upload rejected: digest mismatch" : "artifact upload rejected: invalid digest", who);
  if (metrics) metrics->refusedDigest.Add();
  http::PlainError(w, mismatch ? "digest mismatch" : "invalid digest", 400);
}

// Bytes that a store keeps elsewhere than in a local file, as a
// representation: each range goes from the store through the response.
class storedContent : public http::ContentSource {
 public:
  storedContent(StoredBody& body, int64_t size, std::string etag)
      : body(&body), bodySize(size), strongTag(std::move(etag)) {}
  int64_t size() const override { return bodySize; }
  std::string_view etag() const override { return strongTag; }
  http::SendFileResult SendRange(http::ResponseWriter& w, int64_t offset, int64_t length) const override {
    Result<int64_t> sent = body->Send(offset, length, [&w](std::string_view piece) { return w.Write(piece).err; });
    return {sent.value, sent.err};
  }

 private:
  StoredBody* body;
  int64_t bodySize;       // named apart from its accessor size()
  std::string strongTag;  // named apart from its accessor etag()
};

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
    // Before anything else, so that no answer tells an outsider whether
    // the id exists.
    std::string principal;
    if (!authorize(w, r, id, access::Access::Write, principal)) return;
    const requester who{id, options.authorizer ? &principal : nullptr};

    // Checks of request headers that refuse an upload before its body go
    // here: after the id and access control, before the limits.
    // The digests the client claims for the body, each checked once it is
    // read. One that cannot be read refuses the upload now; the body is
    // never read, so the connection closes after the answer.
    std::array<digest::Sha256Sum, 2> claimed;
    size_t claimedCount = 0;
    for (const char* field : {"Repr-Digest", "Content-Digest"}) {
      digest::Sha256Member member = digest::ParseDigestField(r.header.Values(field));
      if (member.state == digest::Sha256Member::State::Invalid) {
        w.header().Set("Connection", "close");
        refuseDigest(w, who, false, options.metrics);
        return;
      }
      if (member.state == digest::Sha256Member::State::Valid) claimed[claimedCount++] = member.sum;
    }

    // The limits come last before the body: a declared length is refused
    // or reserved now, a chunked body as it arrives.
    UploadBudget budget(options.limits, r.contentLength);
    if (budget.Admit() != Refusal::None) {
      refuseUpload(w, who, budget, options.metrics);
      return;
    }

    // A reference, not a copy: the request's header outlives the upload.
    const std::string& given = r.header.Get("Content-Type");
    const std::string& contentType = given.empty() ? defaultContentType : given;

    // Decided from the state before this upload; nothing is held until Put.
    const bool overwrite = artifactExists(store, id);

    if (options.metrics) options.metrics->uploadsInProgress.Add();
    Store::PutResult put =
        store.Put(id, budget.Body(*r.body), contentType, std::span(claimed.data(), claimedCount));
    if (options.metrics) options.metrics->uploadsInProgress.Sub();
    if (put.err && budget.refused() != Refusal::None) {
      refuseUpload(w, who, budget, options.metrics);
      return;
    }
    // The whole body was read: the connection can carry the next request.
    if (Is(put.err, ErrDigestMismatch)) {
      refuseDigest(w, who, true, options.metrics);
      return;
    }
    // The bucket's quota: the whole body was read, the connection stays.
    if (Is(put.err, ErrInsufficientStorage)) {
      record(log::Level::Warn, "artifact upload rejected: store full", who, {log::Err("error", put.err)});
      if (options.metrics) options.metrics->refusedStoreFull.Add();
      http::PlainError(w, "insufficient storage", 507);
      return;
    }
    if (put.err) {
      record(log::Level::Error, "artifact upload failed", who, {log::Err("error", put.err)});
      http::PlainError(w, "failed to store artifact", 500);
      return;
    }
    budget.Stored(put.value);

    record(log::Level::Info, "artifact uploaded", who,
           {log::Int("size_bytes", put.value), log::Bool("overwrite", overwrite)});
    if (wantsDigest(r)) {
      w.header().Set("Repr-Digest", digest::DigestFieldValue(put.digest));
      w.header().Set("ETag", etagOf(put.digest));
    }
    w.WriteHeader(overwrite ? 200 : 201);
  }

  void GetArtifact(http::ResponseWriter& w, http::Request& r, api::GetArtifactParams params) override {
    const std::string& id = params.Id;
    if (!IsValidArtifactID(id)) {
      log::Warn("artifact download rejected: invalid id", {log::Str("id", id)});
      http::PlainError(w, "missing or invalid id", 400);
      return;
    }
    std::string principal;
    if (!authorize(w, r, id, access::Access::Read, principal)) return;
    const requester who{id, options.authorizer ? &principal : nullptr};

    Store::GetResult got = store.Get(id);
    // Not a 404: the artifact is there, and a client that retries a 500
    // may well get it.
    if (!got.err.ok()) {
      record(log::Level::Error, "artifact download failed", who, {log::Err("error", got.err)});
      http::PlainError(w, "failed to open artifact", 500);
      return;
    }
    if (!got.found) {
      record(log::Level::Info, "artifact download rejected: not found", who);
      http::PlainError(w, "artifact not found", 404);
      return;
    }
    const bool digestWanted = wantsDigest(r);
    if (got.body) {
      serveStoredBody(w, r, who, got, digestWanted);
      return;
    }
    // Owned from here; closed on every way out when it goes out of scope.
    io::File file = std::move(got.file);

    if (digestWanted || asksForRangeOrCondition(r)) {
      serveArtifact(w, r, who, file, got, digestWanted);
      return;
    }

    w.header().Set("Content-Type", got.contentType);
    // The status (200) goes out with the body; the server frames it with the
    // file's size, which the store has checked, and for HEAD only counts.
    http::SendFileResult sent = w.SendWholeFile(file.fd(), got.size);
    // HEAD counts what it would have sent; nothing went out.
    if (options.metrics && r.method != "HEAD") options.metrics->sentBytes.Add(static_cast<uint64_t>(sent.value));
    if (sent.err) {
      record(log::Level::Error, "failed to write artifact to response", who, {log::Err("error", sent.err)});
      return;
    }
    record(log::Level::Info, "artifact downloaded", who, {log::Int("size_bytes", sent.value)});
  }

 private:
  // Asks the token table whether this request may read or write id. True
  // when it may, with principal set to who asks; otherwise the request is
  // answered and recorded here. A refused upload closes its connection: its
  // body is never read, and no 100 Continue is sent for it. Without access
  // control every request may.
  bool authorize(http::ResponseWriter& w, const http::Request& r, const std::string& id, access::Access want,
                 std::string& principal) const {
    if (!options.authorizer) return true;
    const bool upload = want == access::Access::Write;
    http::BearerCredential bearer = http::ParseBearer(r.header.Values("Authorization"));
    access::Decision decision;
    if (bearer.state == http::BearerCredential::State::Malformed) {
      decision.verdict = access::Verdict::Missing;  // not asked: answered as malformed below
    } else {
      access::Credentials credentials;
      if (bearer.state == http::BearerCredential::State::Present) credentials.bearerToken = bearer.token;
      if (!r.peerCertificateName.empty()) credentials.certificateName = r.peerCertificateName;
      decision = options.authorizer->Authorize(id, want, credentials);
      if (decision.verdict == access::Verdict::Allowed) {
        principal = std::move(decision.principal);
        return true;
      }
    }

    const bool forbidden = decision.verdict == access::Verdict::Forbidden;
    const char* msg = upload ? (forbidden ? "artifact upload rejected: forbidden" : "artifact upload rejected: unauthorized")
                             : (forbidden ? "artifact download rejected: forbidden"
                                          : "artifact download rejected: unauthorized");
    record(log::Level::Warn, msg, requester{id, forbidden ? &decision.principal : nullptr});
    if (upload) w.header().Set("Connection", "close");

    ServiceMetrics* m = options.metrics;
    if (bearer.state == http::BearerCredential::State::Malformed) {
      if (m) m->authMalformed.Add();
      http::PlainError(w, "invalid authorization", 400);
      return false;
    }
    switch (decision.verdict) {
      case access::Verdict::Missing:
        if (m) m->authMissing.Add();
        w.header().Set("WWW-Authenticate", "Bearer realm=\"tolvane\"");
        http::PlainError(w, "authentication required", 401);
        break;
      case access::Verdict::InvalidToken:
        if (m) m->authInvalidToken.Add();
        w.header().Set("WWW-Authenticate", "Bearer realm=\"tolvane\", error=\"invalid_token\"");
        http::PlainError(w, "invalid token", 401);
        break;
      default:
        if (m) m->authForbidden.Add();
        w.header().Set("WWW-Authenticate", "Bearer realm=\"tolvane\", error=\"insufficient_scope\"");
        http::PlainError(w, "forbidden", 403);
    }
    return false;
  }

  // A download that asked for the digest, a range or a condition: answered
  // under the rules of conditional and range requests, judged by the
  // artifact's entity tag.
  void serveArtifact(http::ResponseWriter& w, const http::Request& r, const requester& who, const io::File& file,
                     const Store::GetResult& got, bool digestWanted) {
    const int64_t size = got.size;
    http::FileContent content(file.fd(), size, etagOf(got.digest));
    answerContent(w, r, who, content, got, digestWanted);
  }

  // A download from a store that keeps the bytes elsewhere than in a local
  // file: the same answers as from a file, the bytes written through the
  // response as they come.
  void serveStoredBody(http::ResponseWriter& w, const http::Request& r, const requester& who,
                       const Store::GetResult& got, bool digestWanted) {
    if (digestWanted || asksForRangeOrCondition(r)) {
      storedContent content(*got.body, got.size, etagOf(got.digest));
      answerContent(w, r, who, content, got, digestWanted);
      return;
    }
    w.header().Set("Content-Type", got.contentType);
    w.header().Set("Content-Length", std::to_string(got.size));
    w.WriteHeader(200);
    Result<int64_t> sent{got.size, Error()};
    if (r.method != "HEAD") {
      sent = got.body->Send(0, got.size, [&w](std::string_view piece) { return w.Write(piece).err; });
      if (options.metrics) options.metrics->sentBytes.Add(static_cast<uint64_t>(sent.value));
    }
    if (sent.err) {
      record(log::Level::Error, "failed to write artifact to response", who, {log::Err("error", sent.err)});
      return;
    }
    record(log::Level::Info, "artifact downloaded", who, {log::Int("size_bytes", sent.value)});
  }

  void answerContent(http::ResponseWriter& w, const http::Request& r, const requester& who,
                     const http::ContentSource& content, const Store::GetResult& got, bool digestWanted) {
    const int64_t size = got.size;
    if (digestWanted) w.header().Set("Repr-Digest", digest::DigestFieldValue(got.digest));
    http::ServeResult served = http::ServeContent(
        w, r, content, got.contentType, digestWanted ? http::ShowETag::Always : http::ShowETag::NotModifiedOnly);
    if (options.metrics) options.metrics->sentBytes.Add(static_cast<uint64_t>(served.bodyBytes));
    if (served.err) {
      record(log::Level::Error, "failed to write artifact to response", who, {log::Err("error", served.err)});
      return;
    }
    switch (served.status) {
      case 412:
        record(log::Level::Info, "artifact download rejected: precondition failed", who);
        return;
      case 416:
        record(log::Level::Info, "artifact download rejected: range not satisfiable", who);
        return;
      case 304:
        record(log::Level::Info, "artifact downloaded", who, {log::Int("size_bytes", 0)});
        return;
      default:
        // HEAD reports the whole artifact, as a plain HEAD does.
        record(log::Level::Info, "artifact downloaded", who,
               {log::Int("size_bytes", r.method == "HEAD" ? size : served.contentBytes)});
    }
  }

  Store& store;
  const ArtifactServerOptions options;
};

}  // namespace

std::unique_ptr<api::ServerInterface> NewArtifactServer(Store& store) {
  return NewArtifactServer(store, ArtifactServerOptions{});
}

std::unique_ptr<api::ServerInterface> NewArtifactServer(Store& store, ArtifactServerOptions options) {
  return std::make_unique<artifactServer>(store, options);
}

}  // namespace tolvane
