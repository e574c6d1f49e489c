// The shared text helpers, one table per helper.
#include "internal/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolvane::text {
namespace {

TEST(TextTest, ParseDecimal) {
  struct row {
    std::string in;
    bool ok;
    int64_t want;
  };
  const row rows[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"1234567890", true, 1234567890},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", false, 0},  // one past the largest int64_t
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1a", false, 0},
      {"0x10", false, 0},
  };
  for (const row& r : rows) {
    int64_t got = -42;
    EXPECT_EQ(ParseDecimal(r.in, got), r.ok) << '"' << r.in << '"';
    EXPECT_EQ(got, r.ok ? r.want : -42) << '"' << r.in << '"';
    EXPECT_EQ(AllDigits(r.in), r.ok || r.in == "9223372036854775808" || r.in == "99999999999999999999")
        << '"' << r.in << '"';
  }
}

TEST(TextTest, HexValue) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int want[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexValue(digits[i]), want[i]) << digits[i];
  for (char c : std::string("gG/:@`\0 %", 9)) EXPECT_EQ(HexValue(c), -1) << int(c);
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(HexValue(UpperHexDigits[v]), v);
    EXPECT_EQ(HexValue(LowerHexDigits[v]), v);
  }
}

TEST(TextTest, TrimSpace) {
  struct row {
    std::string in, want;
  };
  const row rows[] = {
      {"", ""}, {" \t ", ""}, {"a", "a"}, {" \ta b\t ", "a b"}, {"\na\r", "\na\r"},
  };
  for (const row& r : rows) EXPECT_EQ(TrimSpace(r.in), r.want) << '"' << r.in << '"';
}

TEST(TextTest, CommaList) {
  struct row {
    std::string in;
    std::vector<std::string> want;
  };
  const row rows[] = {
      {"", {}},
      {"a", {"a"}},
      {" a , b\t", {"a", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a, ,b", {"a", "", "b"}},
      {"\"x,y\"", {"\"x", "y\""}},  // no quoting: a comma always splits
  };
  for (const row& r : rows) {
    std::vector<std::string> got;
    CommaList list(r.in);
    for (std::string_view e; list.Next(e);) got.emplace_back(e);
    EXPECT_EQ(got, r.want) << '"' << r.in << '"';
  }
}

bool keepLetters(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

TEST(TextTest, PercentEscape) {
  struct row {
    std::string in, want;
  };
  const row rows[] = {
      {"", ""},
      {"abcXYZ", "abcXYZ"},
      {"a b", "a%20b"},
      {"100%", "%31%30%30%25"},
      {std::string("\0\x7f\x80\xff", 4), "%00%7F%80%FF"},
  };
  for (const row& r : rows) EXPECT_EQ(PercentEscape(r.in, keepLetters), r.want) << '"' << r.in << '"';
}

TEST(TextTest, EqualFold) {
  struct row {
    std::string a, b;
    bool want;
  };
  const row rows[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"CHUNKED", "chunked", true},
      {"a", "ab", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"\xc4", "\xe4", false},  // bytes outside ASCII compare exactly
  };
  for (const row& r : rows) {
    EXPECT_EQ(EqualFold(r.a, r.b), r.want) << r.a << " ~ " << r.b;
    EXPECT_EQ(EqualFold(r.b, r.a), r.want) << r.b << " ~ " << r.a;
  }
}

}  // namespace
}  // namespace tolvane::text
