#include "internal/access/token_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace tolvane::access {

namespace {

constexpr size_t maxNameLength = 64;
constexpr std::string_view hashPrefix = "sha256:";
constexpr std::string_view noHash = "-";
constexpr std::string_view tokenPrefix = "tlv_";  // as token.h's TokenPrefix; kept apart to stay a leaf

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool validName(std::string_view name) {
  return !name.empty() && name.size() <= maxNameLength && std::all_of(name.begin(), name.end(), isNameChar);
}

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "sha256:" and exactly 64 lower-case hex digits.
std::optional<digest::Sha256Sum> parseHash(std::string_view field) {
  if (!field.starts_with(hashPrefix)) return std::nullopt;
  field.remove_prefix(hashPrefix.size());
  digest::Sha256Sum sum{};
  if (field.size() != 2 * sum.size()) return std::nullopt;
  for (size_t i = 0; i < sum.size(); ++i) {
    int hi = lowerHexValue(field[2 * i]), lo = lowerHexValue(field[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    sum[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return sum;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return false;
    }
    i += len;
  }
  return true;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

Error lineError(size_t number, const std::string& why) {
  return NewError("line " + std::to_string(number) + ": " + why);
}

}  // namespace

bool Entry::Allows(Access want, std::string_view id) const {
  for (const Scope& s : scopes) {
    if (s.Allows(want, id)) return true;
  }
  return false;
}

Result<TokenTable> ParseTokenFile(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) {
    return {{}, lineError(1, "byte-order mark at the start of the file; save it as UTF-8 without one")};
  }
  TokenTable table;
  std::map<std::string, size_t, std::less<>> names;           // name -> line
  std::map<digest::Sha256Sum, size_t> hashes;                 // digest -> line
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (!validUTF8(line)) return {{}, lineError(number, "not UTF-8")};
    if (line.find('\r') != std::string_view::npos) {
      return {{}, lineError(number, "carriage return; lines end with a line feed alone")};
    }
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields = splitFields(line);
    if (fields.empty()) continue;
    if (fields.size() < 3) {
      return {{}, lineError(number, "want a name, a hash (sha256:HEX, x509 for a client certificate, or - for "
                                    "anonymous) and at least one scope")};
    }

    Entry entry;
    const std::string_view name = fields[0];
    if (!validName(name)) return {{}, lineError(number, "the name is not 1 to 64 of A-Z a-z 0-9 . _ -")};
    if (name.starts_with(tokenPrefix)) {
      return {{}, lineError(number, "the name begins like a token; the file holds the token's hash, never the token")};
    }
    if (auto seen = names.find(name); seen != names.end()) {
      return {{}, lineError(number, "the name \"" + std::string(name) + "\" was given on line " +
                                        std::to_string(seen->second) + " already")};
    }
    entry.name = std::string(name);

    const std::string_view credential = fields[1];
    if (name == AnonymousName) {
      if (credential != noHash) return {{}, lineError(number, "anonymous takes - in place of a hash")};
      entry.credential = Credential::None;
    } else if (credential == noHash) {
      return {{}, lineError(number, "only anonymous takes - in place of a hash")};
    } else if (credential == CertificateCredential) {
      entry.credential = Credential::Certificate;
    } else {
      entry.hash = parseHash(credential);
      if (!entry.hash) {
        return {{}, lineError(number, "the hash is not sha256: and 64 lower-case hex digits, nor x509")};
      }
      if (auto seen = hashes.find(*entry.hash); seen != hashes.end()) {
        return {{}, lineError(number, "the hash of line " + std::to_string(seen->second) + " again")};
      }
    }

    for (size_t i = 2; i < fields.size(); ++i) {
      std::optional<Scope> scope = ParseScope(fields[i]);
      if (!scope) {
        return {{}, lineError(number, "field " + std::to_string(i + 1) +
                                          " is not a scope: read:PATTERN or write:PATTERN, PATTERN being *, "
                                          "an id, or a prefix and *")};
      }
      entry.scopes.push_back(std::move(*scope));
    }

    names.emplace(entry.name, number);
    if (entry.hash) hashes.emplace(*entry.hash, number);
    table.entries.push_back(std::move(entry));
  }
  return {std::move(table), Error()};
}

Result<TokenTable> LoadTokenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, MakePathError("open", path, errno)};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int number = errno;
      ::close(fd);
      return {{}, MakePathError("read", path, number)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Result<TokenTable> parsed = ParseTokenFile(text);
  if (parsed.err) return {{}, WrapError(path + ": " + parsed.err.Text(), parsed.err)};
  return parsed;
}

}  // namespace tolvane::access
