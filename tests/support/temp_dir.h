// A fresh directory for one test, under the system's temporary directory,
// removed with everything below it when the object goes. One object per
// test; not shared between threads.
#pragma once

#include <string>
#include <vector>

namespace tolvane::testing {

class TempDir {
 public:
  TempDir();  // throws std::runtime_error when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;  // named apart from its accessor path()
};

// The names in dir, "." and ".." left out, sorted; none when it cannot be
// read.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace tolvane::testing
