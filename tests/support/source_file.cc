#include "tests/support/source_file.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvane::testing {

std::string ReadSourceFile(const std::string& relative) {
  std::string path = std::string(TOLVANE_SOURCE_DIR) + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tolvane::testing
