// The static file server: maps the mount-relative path to a tree entry,
// answers the index and trailing-slash redirects, then serves the entry
// under the conditional and range rules.
// Safe for concurrent use: the tree is only read, and every request slices
// it with positions of its own.
#include "internal/fileserver/file_server.h"

#include <string>

#include "internal/fileserver/media_type.h"
#include "internal/fileserver/sniff.h"
#include "internal/http/content.h"
#include "internal/http/plain_error.h"
#include "internal/http/router.h"

namespace tolvane::fileserver {

namespace {

// The tree name for an absolute slash path: the path cleaned the same way
// the router cleans request paths, without its leading and trailing "/";
// "" is the root.
std::string lookupName(std::string_view path) {
  std::string name = http::CleanURLPath(path);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  while (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

bool holdsEncodedSlash(const http::URL& url) {
  std::string escaped = url.EscapedPath();
  for (size_t i = 0; i + 2 < escaped.size(); ++i) {
    if (escaped[i] == '%' && escaped[i + 1] == '2' && (escaped[i + 2] == 'f' || escaped[i + 2] == 'F')) {
      return true;
    }
  }
  return false;
}

// A 301 to target relative to the request, keeping its query. An encoded
// slash makes the client's idea of the path differ from ours, so a relative
// target could land anywhere: refuse instead.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (holdsEncodedSlash(r.url)) {
    http::NotFound(w);
    return;
  }
  if (!r.url.rawQuery.empty()) target += "?" + r.url.rawQuery;
  w.header().Set("Location", target);
  w.WriteHeader(301);
}

// The entry under the conditional and range rules; a Content-Type chosen by
// the caller wins over the table and sniffing.
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::string_view contents) {
  std::string contentType;
  if (!w.header().Has("Content-Type")) {
    std::string_view byExtension = TypeByExtension(Extension(name));
    contentType = byExtension.empty() ? DetectContentType(contents) : std::string(byExtension);
  }
  http::ServeContent(w, r, http::MemoryContent(contents), contentType);
}

void serveFile(http::ResponseWriter& w, const http::Request& r, const FileTree& tree) {
  std::string path = r.url.path;
  if (!path.starts_with('/')) path.insert(0, 1, '/');

  if (path.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }

  std::string name = lookupName(path);
  if (name.empty()) {
    // The root: its page, never a listing.
    auto index = tree.find("index.html");
    if (index == tree.end()) {
      http::NotFound(w);
      return;
    }
    serveContent(w, r, index->first, index->second);
    return;
  }

  auto file = tree.find(name);
  if (file == tree.end()) {
    http::NotFound(w);
    return;
  }
  if (path.ends_with('/')) {
    localRedirect(w, r, "../" + file->first);
    return;
  }
  serveContent(w, r, file->first, file->second);
}

}  // namespace

http::Handler FileServer(const FileTree* tree) {
  return [tree](http::ResponseWriter& w, http::Request& r) { serveFile(w, r, *tree); };
}

}  // namespace tolvane::fileserver
