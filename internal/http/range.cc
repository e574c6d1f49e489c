// Range header parsing: the "bytes" unit only, every element clipped to the
// representation, elements that select nothing dropped.
// Pure functions; safe for concurrent use.
#include "internal/http/range.h"

#include <limits>

#include "internal/text/text.h"

namespace tolvane::http {

const Error ErrInvalidRange = NewError("invalid range");
const Error ErrNoOverlap = NewError("invalid range: failed to overlap");

std::string ByteRange::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

RangeResult ParseRange(std::string_view value, int64_t size) {
  RangeResult result;
  if (value.empty()) return result;
  constexpr std::string_view unit = "bytes=";
  if (!value.starts_with(unit)) return {{}, ErrInvalidRange};
  value.remove_prefix(unit.size());

  bool dropped = false;
  size_t written = 0;  // non-empty elements, whether they select bytes or not
  text::CommaList list(value);
  for (std::string_view element; list.Next(element);) {
    if (!element.empty()) {
      ++written;
      size_t dash = element.find('-');
      if (dash == std::string_view::npos) return {{}, ErrInvalidRange};
      std::string_view first = text::TrimSpace(element.substr(0, dash));
      std::string_view last = text::TrimSpace(element.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes, or the whole file when it is shorter.
        int64_t suffix = 0;
        if (!text::ParseDecimal(last, suffix)) return {{}, ErrInvalidRange};
        if (suffix > size) suffix = size;
        r.start = size - suffix;
        r.length = suffix;
      } else {
        int64_t start = 0;
        if (!text::ParseDecimal(first, start)) return {{}, ErrInvalidRange};
        int64_t end = size - 1;
        if (!last.empty()) {
          if (!text::ParseDecimal(last, end) || end < start) return {{}, ErrInvalidRange};
          if (end >= size) end = size - 1;
        }
        r.start = start;
        r.length = start < size ? end - start + 1 : 0;
      }
      // "-0", or a first position at or past the end: nothing to send.
      if (r.length == 0) {
        dropped = true;
      } else if (written <= MaxRanges) {
        result.ranges.push_back(r);
      }
    }
  }
  if (written > MaxRanges) return {{}, Error(), true};
  if (dropped && result.ranges.empty()) return {{}, ErrNoOverlap};
  return result;
}

int64_t SumRangesSize(const std::vector<ByteRange>& ranges) {
  int64_t sum = 0;
  for (const auto& r : ranges) {
    // Saturates: a header can hold more ranges than int64_t can add up.
    if (r.length > std::numeric_limits<int64_t>::max() - sum) return std::numeric_limits<int64_t>::max();
    sum += r.length;
  }
  return sum;
}

}  // namespace tolvane::http
