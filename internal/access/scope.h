// What one scope of a token file entry grants: reading or writing the
// artifacts whose ids a pattern covers. Plain values and pure functions;
// safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::access {

// Downloads (GET, HEAD) read; uploads write. Write does not imply read.
enum class Access { Read, Write };

struct Scope {
  Access access = Access::Read;
  // The id, or the prefix when wildcard is set ("main-" of "main-*"); empty
  // with wildcard set for "*", which covers every id.
  std::string text;
  bool wildcard = false;

  // True when this scope grants want on id.
  bool Allows(Access want, std::string_view id) const;
};

// "read:PATTERN" or "write:PATTERN", where PATTERN is "*", an id, or a
// prefix followed by "*". Ids and prefixes hold the characters an artifact
// id may hold; an exact id is 1 to 128 of them, a prefix 1 to 128. nullopt
// for anything else ("delete:x", "read:", "read:a*b", "read:a b").
std::optional<Scope> ParseScope(std::string_view text);

}  // namespace tolvane::access
