// RemoveAll: depth-first removal relative to open directory descriptors, so
// that a symbolic link met on the way is unlinked, never descended into.
// Safe for concurrent use; holds one descriptor per level of depth.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fs/tree.h"

namespace tolvane::fs {
namespace {

// Reads every name in the directory before anything in it is removed:
// deleting while reading may make some file systems skip entries.
Error listNames(DIR* dir, const std::string& shown, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir);
    if (e == nullptr) {
      return errno == 0 ? Error() : MakePathError("readdir", shown, errno);
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// Removes the entry `name` of the directory `parent`; `shown` is its path as
// the caller's errors name it.
Error removeEntry(int parent, const std::string& name, const std::string& shown) {
  if (unlinkat(parent, name.c_str(), 0) == 0) return Error();
  int unlinkErr = errno;
  if (unlinkErr == ENOENT) return Error();
  // Linux answers EISDIR for a directory, POSIX allows EPERM.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return MakePathError("unlinkat", shown, unlinkErr);

  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int openErr = errno;
    if (openErr == ENOENT) return Error();
    // Not a directory after all (EPERM on a file): the unlink failure stands.
    if (openErr == ENOTDIR || openErr == ELOOP) return MakePathError("unlinkat", shown, unlinkErr);
    return MakePathError("openat", shown, openErr);
  }
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return MakePathError("openat", shown, err);
  }

  std::vector<std::string> names;
  Error first = listNames(dir, shown, names);
  std::string prefix = shown.empty() || shown.back() == '/' ? shown : shown + "/";
  for (const std::string& child : names) {
    Error err = removeEntry(dirfd(dir), child, prefix + child);
    if (err && !first) first = err;
  }
  closedir(dir);

  if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = MakePathError("unlinkat", shown, errno);
  }
  return first;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  // Without trailing slashes a link to a directory names the link itself.
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::string_view last = name;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos && last.size() > 1) {
    last.remove_prefix(slash + 1);
  }
  // The system refuses to remove these; refuse before emptying them.
  if (last == "." || last == "..") return MakePathError("unlinkat", path, EINVAL);
  return removeEntry(AT_FDCWD, name, path);
}

}  // namespace tolvane::fs
