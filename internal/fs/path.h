// Lexical handling of slash-separated paths: nothing here touches the file
// system. Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::fs {

// The shortest path naming the same file by lexical processing alone:
// repeated "/" collapse, "." elements go, ".." removes the element before it
// (at the root of an absolute path it stays at the root; leading ".." of a
// relative path are kept), no trailing "/". An empty result is ".".
std::string CleanPath(std::string_view path);

// CleanPath(a + "/" + b), where an empty part is left out; "" when both are.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tolvane::fs
