// Range header parsing: the accepted forms, clipping to the file, and the
// two failure kinds that decide between "invalid range" and "failed to
// overlap".
#include "internal/http/range.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::http {
namespace {

struct RangeCase {
  const char* header;
  int64_t size;
  std::vector<ByteRange> want;
  Error err;
};

class RangeParseTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeParseTest, Parses) {
  const auto& c = GetParam();
  RangeResult got = ParseRange(c.header, c.size);
  EXPECT_EQ(got.err, c.err) << got.err.Text();
  EXPECT_EQ(got.ranges, c.want);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RangeParseTest, ::testing::Values(
    RangeCase{"", 10, {}, Error()},
    RangeCase{"bytes=0-4", 10, {{0, 5}}, Error()},
    RangeCase{"bytes=2-", 10, {{2, 8}}, Error()},
    RangeCase{"bytes=-3", 10, {{7, 3}}, Error()},
    RangeCase{"bytes=-30", 10, {{0, 10}}, Error()},             // suffix longer than the file
    RangeCase{"bytes=5-100", 10, {{5, 5}}, Error()},            // last clipped to the end
    RangeCase{"bytes=9-9", 10, {{9, 1}}, Error()},
    RangeCase{"bytes=0-0,-1", 10, {{0, 1}, {9, 1}}, Error()},
    RangeCase{"bytes= 0-1 ,\t3-4 , ", 10, {{0, 2}, {3, 2}}, Error()},
    RangeCase{"bytes=4-5,0-1", 10, {{4, 2}, {0, 2}}, Error()},  // request order kept
    RangeCase{"bytes=0-1,10-20", 10, {{0, 2}}, Error()},        // one past the end, one inside
    RangeCase{"bytes=", 10, {}, Error()},
    RangeCase{"bytes=10-", 10, {}, ErrNoOverlap},
    RangeCase{"bytes=10-20,30-", 10, {}, ErrNoOverlap},
    RangeCase{"bytes=-0", 10, {}, ErrNoOverlap},                // a suffix of nothing
    RangeCase{"bytes=-5", 0, {}, ErrNoOverlap},                 // an empty file has no bytes to give
    RangeCase{"bytes=0-", 0, {}, ErrNoOverlap},
    RangeCase{"bytes=5-4", 10, {}, ErrInvalidRange},            // start after end
    RangeCase{"bytes=0-1,5-4", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=5", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=-", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=--5", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=a-5", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=1-2-3", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=+1-2", 10, {}, ErrInvalidRange},
    RangeCase{"bytes=0-99999999999999999999", 10, {}, ErrInvalidRange},  // overflows
    RangeCase{"items=0-5", 10, {}, ErrInvalidRange},
    RangeCase{"bytes 0-5", 10, {}, ErrInvalidRange},
    RangeCase{"0-5", 10, {}, ErrInvalidRange}));
// clang-format on

// n copies of element joined by commas, after "bytes=".
std::string repeated(const std::string& element, size_t n, const std::string& tail = "") {
  std::string v = "bytes=";
  for (size_t i = 0; i < n; ++i) v += (i ? "," : "") + element;
  return v + tail;
}

// Ranges count as written, including those that select nothing; empty list
// elements do not count. Beyond the limit no range is kept, but a header
// that does not parse is still reported as such.
TEST(RangeLimit, MoreThanTheLimitAsWrittenGivesNoRanges) {
  struct Case {
    const char* name;
    std::string header;
    size_t wantRanges;
    bool tooMany;
    Error err;
  };
  const Case cases[] = {
      {"at the limit", repeated("-1", MaxRanges), MaxRanges, false, Error()},
      {"empty elements do not count", repeated("-1", MaxRanges, ",, ,"), MaxRanges, false, Error()},
      {"one over", repeated("-1", MaxRanges + 1), 0, true, Error()},
      {"far over", repeated("0-0", 300000), 0, true, Error()},
      {"dropped ones count", repeated("-1", MaxRanges, ",500-"), 0, true, Error()},
      {"none overlapping", repeated("500-", MaxRanges + 1), 0, true, Error()},
      {"malformed after many", repeated("-1", MaxRanges + 1, ",x"), 0, false, ErrInvalidRange},
      {"malformed at the end of very many", repeated("-1", 300000, ",5-4"), 0, false, ErrInvalidRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RangeResult got = ParseRange(c.header, 100);
    EXPECT_EQ(got.err, c.err) << got.err.Text();
    EXPECT_EQ(got.ranges.size(), c.wantRanges);
    EXPECT_EQ(got.tooMany, c.tooMany);
  }
}

TEST(RangeContentRange, NamesFirstAndLastByte) {
  EXPECT_EQ((ByteRange{0, 100}).ContentRange(152072), "bytes 0-99/152072");
  EXPECT_EQ((ByteRange{9, 1}).ContentRange(10), "bytes 9-9/10");
}

TEST(RangeSum, AddsLengthsWithoutOverflow) {
  EXPECT_EQ(SumRangesSize({{0, 5}, {2, 5}}), 10);
  const int64_t big = std::numeric_limits<int64_t>::max() / 2 + 1;
  EXPECT_EQ(SumRangesSize({{0, big}, {0, big}, {0, big}}), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace tolvane::http
