#include "tests/support/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvane::testing {

TempFile::TempFile(const std::string& content, off_t sparseSize) {
  char path[] = "/tmp/tolvane-http-XXXXXX";
  fd = mkstemp(path);
  unlink(path);
  if (sparseSize > 0) {
    EXPECT_EQ(ftruncate(fd, sparseSize), 0);
  } else {
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
}

TempFile::~TempFile() { close(fd); }

int TempFile::Open() const { return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace tolvane::testing
