// What makes an artifact id valid, shared by the service's endpoints and
// the command-line client so that both refuse the same ids. Pure
// functions; safe for concurrent use.
#pragma once

#include <string_view>

namespace tolvane {

// What a valid artifact id matches, whole; the same text as in openapi.yaml.
extern const char* const ArtifactIDPattern;

// True when id matches ArtifactIDPattern: 1 to 128 ASCII letters, digits,
// "_", "@" or "-".
bool IsValidArtifactID(std::string_view id);

}  // namespace tolvane
