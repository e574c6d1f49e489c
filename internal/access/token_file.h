// The token file: who may read and write which artifacts. Each line names
// one principal, how it proves who it is, and its scopes. The credential
// is the SHA-256 of its token (the file never holds a token), or x509 for
// a client whose verified TLS certificate has the name as its subject's
// common name:
//
//   NAME  sha256:HEX  SCOPE...      # NAME: 1-64 of A-Z a-z 0-9 . _ -
//   NAME  x509  SCOPE...            # a client certificate named NAME
//   anonymous  -  read:public-*     # requests that carry no credentials
//
// "#" starts a comment, blank lines are ignored, fields are separated by
// spaces or tabs. Parsing is all or nothing: the first fault refuses the
// whole file, named by its line number. Error texts never quote a hash, a
// scope or a line, since a token pasted into the wrong field would end up
// in the log. Pure functions apart from the file read; safe for concurrent
// use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/digest/sha256.h"
#include "internal/errors/result.h"
#include "internal/access/scope.h"

namespace tolvane::access {

// The name whose entry, with "-" in place of the hash, gives scopes to
// requests without a token.
inline constexpr std::string_view AnonymousName = "anonymous";

// The credential field's spelling for a client certificate.
inline constexpr std::string_view CertificateCredential = "x509";

// How an entry's principal proves who it is.
enum class Credential {
  Token,        // a bearer token whose digest is hash
  Certificate,  // a verified client certificate named as the entry
  None,         // the anonymous entry
};

struct Entry {
  std::string name;
  Credential credential = Credential::Token;
  // The token's digest; set for Credential::Token only.
  std::optional<digest::Sha256Sum> hash;
  std::vector<Scope> scopes;  // at least one

  bool Allows(Access want, std::string_view id) const;
};

// A whole file's entries in file order. Immutable once parsed.
struct TokenTable {
  std::vector<Entry> entries;
};

// The entries of a token file's text. Refused, with "line N: why": bytes
// that are not UTF-8, a byte-order mark, a carriage return, a line without
// a hash or scopes, a bad name, hash or scope, a name or hash given twice,
// a name that begins like a token ("tlv_"), "-" for any name but anonymous,
// anything but "-" for anonymous.
Result<TokenTable> ParseTokenFile(std::string_view text);

// Reads the file at path, following symbolic links afresh each time, and
// parses it. The error names the path.
Result<TokenTable> LoadTokenFile(const std::string& path);

}  // namespace tolvane::access
