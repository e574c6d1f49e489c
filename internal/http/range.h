// Byte ranges: parsing a "Range: bytes=..." header against a file's size.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tolvane::http {

// The text of a Range header that does not parse: "invalid range".
extern const Error ErrInvalidRange;
// No requested range selects any byte: "invalid range: failed to overlap".
extern const Error ErrNoOverlap;

// A header with more ranges than this, as written, is ignored: the client
// gets the whole representation. Honouring a few hundred thousand tiny
// ranges would cost far more than the file.
inline constexpr size_t MaxRanges = 200;

// length bytes (at least one) from start.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  // "bytes FIRST-LAST/SIZE".
  std::string ContentRange(int64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RangeResult {
  std::vector<ByteRange> ranges;  // in the order requested, clipped to size
  Error err;                      // ErrInvalidRange or ErrNoOverlap
  bool tooMany = false;          // more than MaxRanges; ranges is empty
};

// Parses value, a "bytes=" list of "first-last", "first-" and "-suffix"
// elements, against a representation of size bytes. Elements that select no
// byte are dropped; ErrNoOverlap when that leaves none. An empty value gives
// no ranges and no error. A value with more than MaxRanges elements gives
// no ranges and tooMany (ErrInvalidRange still when it does not parse);
// no more than MaxRanges + 1 ranges are ever held.
RangeResult ParseRange(std::string_view value, int64_t size);

// The sum of the ranges' lengths.
int64_t SumRangesSize(const std::vector<ByteRange>& ranges);

}  // namespace tolvane::http
