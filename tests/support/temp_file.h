// An unlinked temporary file for tests that send a file's descriptor: it
// holds the given bytes, or is sparse (large, with nothing on disk), and
// hands out descriptors of its own. Gone when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvane::testing {

class TempFile {
 public:
  explicit TempFile(const std::string& content, off_t sparseSize = 0);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // A descriptor of its own, at the start of the file.
  int Open() const;

 private:
  int fd;
};

}  // namespace tolvane::testing
