// What an operation that produces something returns: the thing and the
// error, as one value. For byte counts both may be set at once (the bytes
// moved before a failure), as with read(2); for anything else value is
// meaningful only when err is empty.
#pragma once

#include "internal/errors/error.h"

namespace tolvane {

template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace tolvane
