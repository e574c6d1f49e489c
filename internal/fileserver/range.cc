// Range header parsing: the "bytes" unit only, every element clipped to the
// representation, elements that select nothing dropped.
// Pure functions; safe for concurrent use.
#include "internal/fileserver/range.h"

#include <limits>

namespace tolvane::fileserver {

const Error ErrInvalidRange = NewError("invalid range");
const Error ErrNoOverlap = NewError("invalid range: failed to overlap");

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A non-empty run of decimal digits that fits in int64_t.
bool parsePosition(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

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
  while (true) {
    size_t comma = value.find(',');
    std::string_view element = trimSpace(value.substr(0, comma));
    if (!element.empty()) {
      ++written;
      size_t dash = element.find('-');
      if (dash == std::string_view::npos) return {{}, ErrInvalidRange};
      std::string_view first = trimSpace(element.substr(0, dash));
      std::string_view last = trimSpace(element.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes, or the whole file when it is shorter.
        int64_t suffix = 0;
        if (!parsePosition(last, suffix)) return {{}, ErrInvalidRange};
        if (suffix > size) suffix = size;
        r.start = size - suffix;
        r.length = suffix;
      } else {
        int64_t start = 0;
        if (!parsePosition(first, start)) return {{}, ErrInvalidRange};
        int64_t end = size - 1;
        if (!last.empty()) {
          if (!parsePosition(last, end) || end < start) return {{}, ErrInvalidRange};
          if (end >= size) end = size - 1;
        }
        r.start = start;
        r.length = start < size ? end - start + 1 : 0;
      }
      // "-0", or a first position at or past the end: nothing to send.
      if (r.length == 0) {
        dropped = true;
      } else if (written <= kMaxRanges) {
        result.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (written > kMaxRanges) return {{}, Error(), true};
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

}  // namespace tolvane::fileserver
