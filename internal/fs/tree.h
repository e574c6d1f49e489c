// Whole directory trees: removing one and creating a directory with its
// missing parents. Safe for concurrent use as far as the file system is: a
// tree changed by others meanwhile gives a best-effort result or an error.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/errors/error.h"

namespace tolvane::fs {

// Removes path and everything below it without following symbolic links (a
// link is removed, never what it points to). A missing path is no error; a
// file or link at path is removed. Errors are PathErrors naming the entry:
// "unlinkat P: reason" when removing P failed, "openat P: reason" when the
// directory P could not be opened for listing, "readdir P: reason" when
// listing it failed. Removal goes on past a failing entry; the first error
// is returned. A path whose last element is "." or ".." is refused
// ("unlinkat P: invalid argument") before anything is removed.
Error RemoveAll(const std::string& path);

// Creates path and each missing parent with mode (the process's umask
// applies). An existing directory, or a link to one, is fine. An existing
// non-directory at path or at a parent gives "mkdir P: not a directory" for
// that P; other failures "mkdir P: reason" for the directory that could not
// be made. Parents created before a failure stay.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace tolvane::fs
