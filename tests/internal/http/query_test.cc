// Query-string decoding: which pieces survive, how names and values decode,
// and the piece limit past which a query reads as empty.
#include "internal/http/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::http {
namespace {

struct QueryCase {
  const char* raw;
  QueryValues want;
};

std::ostream& operator<<(std::ostream& os, const QueryCase& c) { return os << '"' << c.raw << '"'; }

class HttpParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(HttpParseQueryTest, Decodes) { EXPECT_EQ(ParseQuery(GetParam().raw), GetParam().want); }

// FindQueryValues says of each name what the map holds, for names present
// and absent (and names that only decode to one of them).
TEST_P(HttpParseQueryTest, FindQueryValuesAgreesWithTheMap) {
  const QueryValues& want = GetParam().want;
  std::vector<std::string> asked{"id", "ID", "", "x", "i d", "i", "idd"};
  for (const auto& [name, values] : want) asked.push_back(name);
  for (const std::string& name : asked) {
    SCOPED_TRACE("name \"" + name + "\"");
    std::string first = "untouched";
    size_t n = FindQueryValues(GetParam().raw, name, first);
    auto it = want.find(name);
    if (it == want.end()) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(first, "untouched");
    } else {
      EXPECT_EQ(n, it->second.size());
      EXPECT_EQ(first, it->second.front());
    }
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, HttpParseQueryTest, ::testing::Values(
    QueryCase{"", {}},
    QueryCase{"id=abc", {{"id", {"abc"}}}},
    QueryCase{"id=", {{"id", {""}}}},
    QueryCase{"id", {{"id", {""}}}},
    QueryCase{"ID=abc", {{"ID", {"abc"}}}},               // names are case-sensitive
    QueryCase{"id=%zz", {}},                              // bad escape in the value
    QueryCase{"%zz=1&id=a", {{"id", {"a"}}}},             // bad escape in the name drops that piece only
    QueryCase{"id=a%", {}},
    QueryCase{"id=a%4", {}},
    QueryCase{"id=a;b", {}},
    QueryCase{"x=1;id=a", {}},
    QueryCase{"x=1;id=a&id=b", {{"id", {"b"}}}},
    QueryCase{"id=a&id=b", {{"id", {"a", "b"}}}},
    QueryCase{"id=a&id=", {{"id", {"a", ""}}}},
    QueryCase{"&&id=a&&", {{"id", {"a"}}}},               // empty pieces skipped
    QueryCase{"=a", {{"", {"a"}}}},
    QueryCase{"%69d=abc", {{"id", {"abc"}}}},
    QueryCase{"id=a%2Bb+c", {{"id", {"a+b c"}}}},
    QueryCase{"id=a=b", {{"id", {"a=b"}}}},               // split at the first "="
    QueryCase{"i+d=%41%6a%4A", {{"i d", {"AjJ"}}}},       // hex digits in either case
    QueryCase{"id=%00%ff", {{"id", {std::string("\0\xff", 2)}}}}));
// clang-format on

// n pieces, one of them "id=abc".
std::string queryOfPieces(size_t n) {
  std::string q = "id=abc";
  for (size_t i = 1; i < n; ++i) q += "&x";
  return q;
}

TEST(HttpParseQueryLimit, MoreThanTenThousandPiecesReadAsNone) {
  QueryValues at = ParseQuery(queryOfPieces(10000));
  EXPECT_EQ(at["id"], std::vector<std::string>{"abc"});
  EXPECT_EQ(at["x"].size(), 9999u);
  EXPECT_TRUE(ParseQuery(queryOfPieces(10001)).empty());
  // Empty pieces count too.
  EXPECT_TRUE(ParseQuery("id=abc" + std::string(10000, '&')).empty());
  EXPECT_FALSE(ParseQuery("id=abc" + std::string(9999, '&')).empty());
  std::string first;
  EXPECT_EQ(FindQueryValues(queryOfPieces(10000), "x", first), 9999u);
  EXPECT_EQ(FindQueryValues(queryOfPieces(10001), "id", first), 0u);
  EXPECT_EQ(FindQueryValues("id=abc" + std::string(10000, '&'), "id", first), 0u);
}

TEST(HttpUnescape, FormAndPathModes) {
  struct Case {
    const char* in;
    bool form;
    bool ok;
    const char* want;
  };
  for (const Case& c : {
           Case{"a%2Bb+c", true, true, "a+b c"},
           Case{"a%2Bb+c", false, true, "a+b+c"},
           Case{"%41%62%7e", false, true, "Ab~"},
           Case{"", true, true, ""},
           Case{"%", true, false, ""},
           Case{"a%4", false, false, ""},
           Case{"%4g", true, false, ""},
           Case{"%g4", true, false, ""},
           Case{"%%41", true, false, ""},
       }) {
    std::string out = "untouched";
    EXPECT_EQ(Unescape(c.in, c.form, out), c.ok) << c.in;
    EXPECT_EQ(out, c.ok ? c.want : "untouched") << c.in;
  }
}

}  // namespace
}  // namespace tolvane::http
