// The media-type table: Content-Types chosen by a file name's extension.
// Pure functions over constant data; safe for concurrent use.
#pragma once

#include <string_view>

namespace tolvane::fileserver {

// The extension of a file name: from the last "." of its last element on
// (".css"); empty when that element has no ".".
std::string_view Extension(std::string_view name);

// The Content-Type for ext (".html"), compared without regard to ASCII
// case; empty when the table has no entry.
std::string_view TypeByExtension(std::string_view ext);

}  // namespace tolvane::fileserver
