#include "internal/artifactid/artifact_id.h"

#include <cstddef>

namespace tolvane {

const char* const ArtifactIDPattern = "^[A-Za-z0-9_@-]{1,128}$";

namespace {

constexpr size_t maxArtifactIDLength = 128;

// The characters of ArtifactIDPattern's class, checked by hand: every
// request checks an id, and a regular expression costs more than the rest
// of a small request's own work.
bool isArtifactIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '-';
}

}  // namespace

bool IsValidArtifactID(std::string_view id) {
  if (id.empty() || id.size() > maxArtifactIDLength) return false;
  for (char c : id) {
    if (!isArtifactIDChar(c)) return false;
  }
  return true;
}

}  // namespace tolvane
