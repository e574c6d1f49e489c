// JSON string escaping and record timestamps of the logger, byte for byte.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "internal/log/json.h"

namespace tolvane::log {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;  // without the surrounding quotation marks
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesExactBytes) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(escaped(c.in), "\"" + c.want + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    JsonBytes, JsonEscape,
    ::testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Plain", "request rejected", "request rejected"},
        EscapeCase{"Quote", "a\"b", "a\\\"b"},
        EscapeCase{"Backslash", "a\\b", "a\\\\b"},
        EscapeCase{"NamedControls", "\n\r\t", "\\n\\r\\t"},
        EscapeCase{"Nul", std::string("a\0b", 3), "a\\u0000b"},
        EscapeCase{"Backspace", "\b\f", "\\u0008\\u000c"},
        EscapeCase{"Unit1f", "\x1f", "\\u001f"},
        EscapeCase{"SpaceAndDelUnchanged", " \x7f", " \x7f"},
        EscapeCase{"HtmlUnchanged", "<a href=\"x\">&amp;</a>", "<a href=\\\"x\\\">&amp;</a>"},
        EscapeCase{"Slash", "/path/", "/path/"},
        EscapeCase{"TwoByte", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        EscapeCase{"ThreeByte", "\xe2\x82\xac", "\xe2\x82\xac"},
        EscapeCase{"FourByte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"LastBeforeSurrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        EscapeCase{"FirstAfterSurrogates", "\xee\x80\x80", "\xee\x80\x80"},
        EscapeCase{"LineSeparator", "a\xe2\x80\xa8z", "a\\u2028z"},
        EscapeCase{"ParagraphSeparator", "a\xe2\x80\xa9z", "a\\u2029z"},
        EscapeCase{"NeighbourOf2028Unchanged", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
        EscapeCase{"LoneContinuation", "a\x80z", "a\\ufffdz"},
        EscapeCase{"ContinuationRun", "\x80\xbf\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"TruncatedTwoAtEnd", "a\xc3", "a\\ufffd"},
        EscapeCase{"TruncatedThreeAtEnd", "\xe2\x82", "\\ufffd\\ufffd"},
        EscapeCase{"TruncatedFourAtEnd", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"TruncatedThenAscii", "\xe2\x82z", "\\ufffd\\ufffdz"},
        EscapeCase{"TruncatedThenValid", "\xf0\x9f\xc3\xa9", "\\ufffd\\ufffd\xc3\xa9"},
        EscapeCase{"OverlongNul", "\xc0\x80", "\\ufffd\\ufffd"},
        EscapeCase{"OverlongC1", "\xc1\xbf", "\\ufffd\\ufffd"},
        EscapeCase{"OverlongThree", "\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongThreeHigh", "\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongFour", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"SurrogateLow", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"SurrogateHigh", "\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"LeadF5", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"FeFf", "\xfe\xff", "\\ufffd\\ufffd"},
        EscapeCase{"InvalidThenEscapedControl", "\xff\n", "\\ufffd\\n"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(JsonEscapeControls, EveryByteBelowSpace) {
  for (int b = 0; b < 0x20; ++b) {
    std::string want;
    switch (b) {
      case '\n': want = "\\n"; break;
      case '\r': want = "\\r"; break;
      case '\t': want = "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", b);
        want = buf;
      }
    }
    EXPECT_EQ(escaped(std::string(1, static_cast<char>(b))), "\"" + want + "\"") << "byte " << b;
  }
}

// An independent model of the escaping for bytes 0x80 and up: decode by
// code point value and range checks, and on any failure give up ONE byte.
std::string modelEscape(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));  // the model is only fed printable ASCII
      ++i;
      continue;
    }
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= minFor[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out + "\"";
}

TEST(JsonEscapeModel, AgreesOnMultibyteSequences) {
  // Bytes around every boundary that the decoder tests.
  const unsigned char edges[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xa7, 0xa8,
                                 0xa9, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xf0, 0xf4, 0xff};
  int mismatches = 0;
  auto check = [&](const std::string& in) {
    if (escaped(in) != modelEscape(in) && ++mismatches <= 10) {
      ADD_FAILURE() << "mismatch for " << ::testing::PrintToString(in) << ": " << escaped(in) << " vs "
                    << modelEscape(in);
    }
  };
  for (int a = 0x80; a < 0x100; ++a) {
    for (int b = 0x20; b < 0x100; ++b) {
      std::string two{static_cast<char>(a), static_cast<char>(b)};
      if (b == '"' || b == '\\') continue;
      check(two);
      for (unsigned char c : edges) {
        check(two + static_cast<char>(c));
        if (a < 0xf0) continue;  // only four-byte leads need a fourth byte
        for (unsigned char d : edges) check(two + static_cast<char>(c) + static_cast<char>(d));
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonEscapeAppend, KeepsWhatIsAlreadyThere) {
  std::string out = "{\"msg\":";
  AppendJSONString(out, "x");
  EXPECT_EQ(out, "{\"msg\":\"x\"");
}

// Sets TZ for one test and puts the previous zone back afterwards.
class JsonTime : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved = [] {
    const char* tz = getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

std::chrono::system_clock::time_point at(int64_t seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

constexpr int64_t march2024 = 1710074096;  // 2024-03-10T12:34:56Z
constexpr int64_t jan2024 = 1704112496;    // 2024-01-01T12:34:56Z

TEST_F(JsonTime, ZonesAndOffsets) {
  struct Case {
    const char* tz;
    int64_t secs;
    const char* want;
  } cases[] = {
      {"UTC", march2024, "2024-03-10T12:34:56Z"},
      {"UTC0", march2024, "2024-03-10T12:34:56Z"},
      {"Asia/Kolkata", march2024, "2024-03-10T18:04:56+05:30"},
      {"America/St_Johns", jan2024, "2024-01-01T09:04:56-03:30"},
      {"EST5", march2024, "2024-03-10T07:34:56-05:00"},
      {"<+0545>-5:45", march2024, "2024-03-10T18:19:56+05:45"},
      // Winter time in London is offset zero, so it is written as Z too.
      {"Europe/London", jan2024, "2024-01-01T12:34:56Z"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(FormatRFC3339(at(c.secs)), c.want) << "TZ=" << c.tz;
  }
}

TEST_F(JsonTime, FractionTrimmed) {
  Zone("UTC");
  struct Case {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "2024-03-10T12:34:56Z"},
      {500000000, "2024-03-10T12:34:56.5Z"},
      {123456789, "2024-03-10T12:34:56.123456789Z"},
      {120000000, "2024-03-10T12:34:56.12Z"},
      {1, "2024-03-10T12:34:56.000000001Z"},
      {999999999, "2024-03-10T12:34:56.999999999Z"},
      {-500000000, "2024-03-10T12:34:55.5Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(at(march2024, c.nanos)), c.want) << c.nanos << "ns";
  }
}

TEST_F(JsonTime, BeforeEpochKeepsFractionPositive) {
  Zone("UTC");
  EXPECT_EQ(FormatRFC3339(at(0, -500000000)), "1969-12-31T23:59:59.5Z");
}

TEST_F(JsonTime, FractionWithOffset) {
  Zone("Asia/Kolkata");
  EXPECT_EQ(FormatRFC3339(at(march2024, 1500000)), "2024-03-10T18:04:56.0015+05:30");
}

}  // namespace
}  // namespace tolvane::log
