// The one question the artifact endpoints ask of every request: may these
// credentials read (or write) this id, and who is asking? Answers come from
// an immutable snapshot of the token table; Replace swaps in another for the
// questions asked after it, while those already being answered keep the one
// they began with. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/access/scope.h"
#include "internal/access/token_file.h"
#include "internal/sync/mutex.h"

namespace tolvane::access {

// What a request presented, as the transport saw it. Each kind of
// credential is one field; none set is a request without credentials. A
// token, when there is one, decides alone.
struct Credentials {
  // The token of one well-formed "Authorization: Bearer" field.
  std::optional<std::string_view> bearerToken;
  // The subject common name of the client certificate the TLS transport
  // verified. A name that no x509 entry holds carries no scopes: the
  // request is judged as one without credentials.
  std::optional<std::string_view> certificateName;
};

enum class Verdict {
  Allowed,
  Missing,       // no credentials (or a certificate no entry names), and anonymous may not do this
  InvalidToken,  // a token that no entry holds
  Forbidden,     // a known principal without the scope for this id
};

struct Decision {
  Verdict verdict = Verdict::Missing;
  // The entry's name when Allowed or Forbidden (AnonymousName for a request
  // without credentials that anonymous's scopes allow); empty otherwise.
  // For a certificate it is the certificate's name.
  std::string principal;
};

class Authorizer {
 public:
  explicit Authorizer(TokenTable table);
  Authorizer(const Authorizer&) = delete;
  Authorizer& operator=(const Authorizer&) = delete;

  // The token is hashed once and its digest compared with every entry's in
  // constant time, all of them, so that how long this takes tells nothing of
  // which entry matched or how much of one. A certificate's name is looked
  // up among the x509 entries: it is no secret, the handshake has already
  // proven it.
  Decision Authorize(std::string_view id, Access access, const Credentials& credentials) const;

  // Answers from table for every question asked from now on.
  void Replace(TokenTable table);

  // The entries of the table in use, anonymous's included.
  size_t Entries() const;

 private:
  // The table and, in one array, the digests of its entries that have one,
  // so that a lookup scans them all without branching on what it finds;
  // and the x509 entries by name.
  struct snapshot;
  std::shared_ptr<const snapshot> current() const;

  mutable sync::Mutex mu;
  std::shared_ptr<const snapshot> table GUARDED_BY(mu);
};

}  // namespace tolvane::access
