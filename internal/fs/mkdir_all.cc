// MkdirAll: creates a directory after its missing parents, outermost first.
// Safe for concurrent use: a directory that appears meanwhile counts as made.
#include <sys/stat.h>

#include <cerrno>

#include "internal/fs/tree.h"

namespace tolvane::fs {
namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : MakePathError("mkdir", path, ENOTDIR);
  }

  // The parent is path less its last element and the separators before it.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  if (end > 1) {
    if (Error err = MkdirAll(path.substr(0, end - 1), mode)) return err;
  }

  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (isDir(path)) return Error();
    return MakePathError("mkdir", path, err);
  }
  return Error();
}

}  // namespace tolvane::fs
