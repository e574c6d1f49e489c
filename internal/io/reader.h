// Byte streams. A Reader hands out bytes until it reports its end
// (n == 0 with no error); a failure is an error, never a clean end.
// External synchronisation required: one reader per thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/errors/result.h"

namespace tolvane::io {

// value: the bytes placed in the buffer; may be > 0 before a failure.
using ReadResult = Result<size_t>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to len bytes into buf. Returns n == 0 and no error at the end.
  // Blocks until at least one byte, the end, or a failure.
  virtual ReadResult Read(char* buf, size_t len) = 0;
  // The bytes still to come before the end, when the stream knows them in
  // advance (a body of declared length); nullopt when it does not. A hint
  // for sizing what receives them: the reads still decide.
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }
};

}  // namespace tolvane::io
