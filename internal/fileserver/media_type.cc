// The media-type table: the few types this service must send no matter what
// the host's MIME database says.
// Constant data; safe for concurrent use.
#include "internal/fileserver/media_type.h"

#include <array>
#include <utility>

#include "internal/text/text.h"

namespace tolvane::fileserver {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> mediaTypes{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".png", "image/png"},
}};

}  // namespace

std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view TypeByExtension(std::string_view ext) {
  for (const auto& [e, type] : mediaTypes) {
    if (text::EqualFold(e, ext)) return type;
  }
  return {};
}

}  // namespace tolvane::fileserver
