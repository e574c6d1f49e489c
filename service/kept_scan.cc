// The kept directory's start: one pass over its entries, a stat and the
// attributes of each, and a removal of what cannot be adopted.
#include "service/kept_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "internal/fs/tree.h"
#include "service/kept_attributes.h"

namespace tolvane {

namespace {

bool isIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '-';
}

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool IsArtifactName(const std::string& name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), isIdChar);
}

bool IsTemporaryName(const std::string& name) {
  constexpr std::string_view marker = ".tmp-";
  const size_t at = name.rfind(marker);
  if (at == std::string::npos) return false;
  const std::string_view digits = std::string_view(name).substr(at + marker.size());
  return IsArtifactName(name.substr(0, at)) && !digits.empty() && digits.size() <= 10 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

KeptScan ScanKeptDir(const std::string& dir, std::chrono::nanoseconds ttl, std::chrono::system_clock::time_point now,
                     const DiscardedFn& discarded) {
  KeptScan scan;
  std::unique_ptr<DIR, dirCloser> d(::opendir(dir.c_str()));
  if (!d) {
    scan.err = MakePathError("open", dir, errno);
    return scan;
  }
  const int dfd = ::dirfd(d.get());
  auto discard = [&](const std::string& name, const std::string& reason) {
    // A removal that fails leaves the file; no entry ever points at it,
    // and a later upload of the id renames over it.
    (void)fs::RemoveAll(dir + "/" + name);
    if (discarded) discarded(name, reason);
  };
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) scan.err = MakePathError("readdir", dir, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (IsTemporaryName(name)) {
      (void)::unlinkat(dfd, name.c_str(), 0);
      continue;
    }
    if (!IsArtifactName(name)) {
      discard(name, "not an artifact id");
      continue;
    }
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone meanwhile: nothing to adopt or remove.
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      discard(name, "not a regular file");
      continue;
    }
    KeptAttributesResult attrs = ReadKeptAttributes(dir + "/" + name);
    if (attrs.err) {
      discard(name, "attributes unreadable: " + attrs.err.Text());
      continue;
    }
    if (attrs.state == AttributesRead::Missing) {
      discard(name, "no attributes");
      continue;
    }
    if (attrs.state == AttributesRead::Invalid) {
      discard(name, "invalid attributes");
      continue;
    }
    // A clock set back while the service was down never lengthens a life.
    const auto left = std::min<std::chrono::nanoseconds>(attrs.value.uploaded + ttl - now, ttl);
    if (left <= std::chrono::nanoseconds::zero()) {
      discard(name, "expired");
      continue;
    }
    scan.kept.push_back({name, std::move(attrs.value.contentType), attrs.value.digest, st.st_size, left});
  }
  std::sort(scan.kept.begin(), scan.kept.end(), [](const KeptFile& a, const KeptFile& b) { return a.left > b.left; });
  return scan;
}

}  // namespace tolvane
