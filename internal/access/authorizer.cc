#include "internal/access/authorizer.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/access/token.h"

namespace tolvane::access {

struct Authorizer::snapshot {
  TokenTable table;
  std::vector<digest::Sha256Sum> digests;  // of the entries with a hash, in order
  std::vector<size_t> owners;              // digests[i] is the hash of table.entries[owners[i]]
  std::map<std::string_view, const Entry*, std::less<>> certificates;  // the x509 entries by name
  const Entry* anonymous = nullptr;

  explicit snapshot(TokenTable t) : table(std::move(t)) {
    for (size_t i = 0; i < table.entries.size(); ++i) {
      const Entry& e = table.entries[i];
      switch (e.credential) {
        case Credential::Token:
          if (e.hash) {
            digests.push_back(*e.hash);
            owners.push_back(i);
          }
          break;
        case Credential::Certificate:
          certificates.emplace(e.name, &e);
          break;
        case Credential::None:
          anonymous = &e;
          break;
      }
    }
  }
};

Authorizer::Authorizer(TokenTable table) : table(std::make_shared<const snapshot>(std::move(table))) {}

std::shared_ptr<const Authorizer::snapshot> Authorizer::current() const {
  sync::MutexLock lock(mu);
  return table;
}

void Authorizer::Replace(TokenTable fresh) {
  auto next = std::make_shared<const snapshot>(std::move(fresh));
  std::shared_ptr<const snapshot> old;
  {
    sync::MutexLock lock(mu);
    old = std::exchange(table, std::move(next));
  }
  // The old table, when this held its last reference, is freed here,
  // outside the lock.
}

size_t Authorizer::Entries() const { return current()->table.entries.size(); }

Decision Authorizer::Authorize(std::string_view id, Access access, const Credentials& credentials) const {
  std::shared_ptr<const snapshot> s = current();
  if (!credentials.bearerToken) {
    if (credentials.certificateName) {
      if (auto named = s->certificates.find(*credentials.certificateName); named != s->certificates.end()) {
        const Entry& entry = *named->second;
        return {entry.Allows(access, id) ? Verdict::Allowed : Verdict::Forbidden, entry.name};
      }
    }
    if (s->anonymous && s->anonymous->Allows(access, id)) return {Verdict::Allowed, std::string(AnonymousName)};
    return {Verdict::Missing, {}};
  }

  Result<digest::Sha256Sum> presented = TokenDigest(*credentials.bearerToken);
  if (presented.err) return {Verdict::InvalidToken, {}};
  // Every digest is compared, and the match, if any, is picked by a mask
  // rather than a branch. Digests are unique within a table, so at most one
  // matches.
  size_t found = 0;
  size_t matched = 0;
  for (size_t i = 0; i < s->digests.size(); ++i) {
    size_t equal = static_cast<size_t>(CRYPTO_memcmp(presented.value.data(), s->digests[i].data(),
                                                     presented.value.size()) == 0);
    size_t mask = ~(equal - 1);  // all ones when equal, else zero
    found = (found & ~mask) | (s->owners[i] & mask);
    matched |= equal;
  }
  if (!matched) return {Verdict::InvalidToken, {}};
  const Entry& entry = s->table.entries[found];
  return {entry.Allows(access, id) ? Verdict::Allowed : Verdict::Forbidden, entry.name};
}

}  // namespace tolvane::access
