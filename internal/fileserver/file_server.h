// A static file server over a read-only, in-memory, flat file tree: index
// redirects, conditional requests, byte ranges and Content-Type by extension
// or by content sniffing. Safe for concurrent use; every request reads with
// its own position.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/http/response_writer.h"

namespace tolvane::fileserver {

// File name (no slashes) to contents. The root directory is implicit.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// Serves tree for requests whose path is relative to the mount point (the
// prefix already stripped). The tree must outlive the handler.
http::Handler FileServer(const FileTree* tree);

}  // namespace tolvane::fileserver
