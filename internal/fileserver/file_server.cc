// The static file server: maps the mount-relative path to a tree entry,
// answers the index and trailing-slash redirects, then serves the entry
// under the conditional and range rules.
// Safe for concurrent use: the tree is only read, and every request slices
// it with positions of its own.
#include "internal/fileserver/file_server.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/fileserver/conditional.h"
#include "internal/fileserver/media_type.h"
#include "internal/fileserver/multipart.h"
#include "internal/fileserver/range.h"
#include "internal/fileserver/sniff.h"
#include "internal/http/plain_error.h"
#include "internal/http/router.h"

namespace tolvane::fileserver {

namespace {

// Large files go out in pieces so that no writer has to take them whole.
constexpr size_t writeChunk = 64 * 1024;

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

// False once the client has gone away.
bool writeAll(http::ResponseWriter& w, std::string_view data) {
  while (!data.empty()) {
    std::string_view piece = data.substr(0, std::min(data.size(), writeChunk));
    if (w.Write(piece).err) return false;
    data.remove_prefix(piece.size());
  }
  return true;
}

std::string_view slice(std::string_view contents, const ByteRange& r) {
  return contents.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
}

void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::string_view contents) {
  switch (CheckPreconditions(r)) {
    case Precondition::PreconditionFailed:
      w.WriteHeader(412);
      return;
    case Precondition::NotModified:
      w.header().Del("Content-Type");
      w.header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    case Precondition::Proceed:
      break;
  }

  // A Content-Type chosen by the caller wins over the table and sniffing.
  if (!w.header().Has("Content-Type")) {
    std::string_view byExtension = TypeByExtension(Extension(name));
    w.header().Set("Content-Type", byExtension.empty() ? DetectContentType(contents)
                                                        : std::string(byExtension));
  }
  std::string partType = w.header().Get("Content-Type");

  const auto size = static_cast<int64_t>(contents.size());
  RangeResult parsed;
  if (RangeAllowed(r)) parsed = ParseRange(r.header.Get("Range"), size);
  if (parsed.err) {
    if (parsed.err == ErrNoOverlap) w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    http::PlainError(w, parsed.err.Text(), 416);
    return;
  }
  // Asking for more bytes than the file holds, or for more than MaxRanges
  // ranges (ParseRange then gives none), is a confused or hostile client;
  // the whole file is cheaper for both sides.
  if (SumRangesSize(parsed.ranges) > size) parsed.ranges.clear();

  int status = 200;
  int64_t length = size;
  std::optional<MultipartLayout> multipart;  // for more than one range
  if (parsed.ranges.size() == 1) {
    status = 206;
    length = parsed.ranges[0].length;
    w.header().Set("Content-Range", parsed.ranges[0].ContentRange(size));
  } else if (parsed.ranges.size() > 1) {
    status = 206;
    multipart.emplace(RandomBoundary(), partType, size);
    length = multipart->BodySize(parsed.ranges);
    w.header().Set("Content-Type", multipart->ContentType());
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;

  if (parsed.ranges.size() == 1) {
    writeAll(w, slice(contents, parsed.ranges[0]));
  } else if (parsed.ranges.size() > 1) {
    for (size_t i = 0; i < parsed.ranges.size(); ++i) {
      const ByteRange& range = parsed.ranges[i];
      if (!writeAll(w, multipart->PartHead(range, i == 0)) || !writeAll(w, slice(contents, range))) return;
    }
    writeAll(w, multipart->Tail());
  } else {
    writeAll(w, contents);
  }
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
