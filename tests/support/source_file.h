// Reads a file of the source tree (the repository the build came from), for
// tests that compare what the executable serves with what is checked in.
#pragma once

#include <string>

namespace tolvane::testing {

// The bytes of relative (to the source tree's root), unchanged; fails the
// test and returns "" when the file cannot be read.
std::string ReadSourceFile(const std::string& relative);

}  // namespace tolvane::testing
