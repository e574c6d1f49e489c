// The Dictionary parser and serialiser: one table of field values with the
// canonical text each parses to (or the failure), the values themselves
// for each kind of item, several field lines, and what cannot be written.
#include "internal/sfv/structured_field.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::sfv {
namespace {

// The canonical text of value's Dictionary, or nullopt when it does not parse.
std::optional<std::string> canonical(std::string_view value) {
  Result<Dictionary> d = ParseDictionary(value);
  if (d.err) return std::nullopt;
  Result<std::string> text = Serialize(d.value);
  EXPECT_FALSE(text.err) << value << ": " << text.err.Text();
  return text.value;
}

TEST(StructuredFieldTest, ParsesToCanonicalText) {
  struct row {
    std::string in;
    std::optional<std::string> want;  // nullopt: fails
  };
  const row rows[] = {
      // Empty fields and white space.
      {"", ""},
      {"   ", ""},
      {"  a=1  ", "a=1"},
      {"\ta=1", std::nullopt},  // only SP is stripped at the start
      {"a=1\t", "a=1"},         // OWS after a member
      {"a=1,b=2", "a=1, b=2"},
      {"a=1 \t,\t b=2", "a=1, b=2"},
      // Separators and trailing garbage.
      {"a=1,", std::nullopt},
      {"a=1, ", std::nullopt},
      {",a=1", std::nullopt},
      {"a=1,,b=2", std::nullopt},
      {"a=1 b=2", std::nullopt},
      {"a=1;", std::nullopt},
      {"a=1 ;p", std::nullopt},
      {"a=1; p", "a=1;p"},
      {"a=", std::nullopt},
      {"a=1)", std::nullopt},
      // Keys: lower case, then digits, "_", "-", ".", "*".
      {"a-b_c.d*9=1", "a-b_c.d*9=1"},
      {"*x=1", "*x=1"},
      {"A=1", std::nullopt},
      {"aB=1", std::nullopt},
      {"Sha-256=1", std::nullopt},
      {"1a=1", std::nullopt},
      {"-a=1", std::nullopt},
      {"a\xc3\xa9=1", std::nullopt},
      // Booleans, bare keys and parameters.
      {"a", "a"},
      {"a=?1", "a"},
      {"a=?0", "a=?0"},
      {"a=?1;x", "a;x"},
      {"a;x=1;y", "a;x=1;y"},
      {"a=?2", std::nullopt},
      {"a=?", std::nullopt},
      {"a=1;P=2", std::nullopt},
      // Duplicates: the last value, in the first position.
      {"a=1, b=2, a=3", "a=3, b=2"},
      {"a=1;p=1;q;p=?0", "a=1;p=?0;q"},
      {"a=(1), a=2", "a=2"},
      // Integers and decimals.
      {"a=0, b=-0, c=007", "a=0, b=0, c=7"},
      {"a=999999999999999, b=-999999999999999", "a=999999999999999, b=-999999999999999"},
      {"a=1000000000000000", std::nullopt},
      {"a=1.5, b=1.50, c=1.000, d=-0.25, e=-0.0", "a=1.5, b=1.5, c=1.0, d=-0.25, e=0.0"},
      {"a=999999999999.999", "a=999999999999.999"},
      {"a=1234567890123.1", std::nullopt},
      {"a=1.1234", std::nullopt},
      {"a=1.", std::nullopt},
      {"a=.5", std::nullopt},
      {"a=-", std::nullopt},
      {"a=--1", std::nullopt},
      {"a=1.2.3", std::nullopt},
      // Strings.
      {R"(a="", b="x\"y\\z", c=" ~")", R"(a="", b="x\"y\\z", c=" ~")"},
      {R"(a="\n")", std::nullopt},
      {"a=\"\t\"", std::nullopt},
      {"a=\"\xc3\xa9\"", std::nullopt},
      {R"(a="open)", std::nullopt},
      {R"(a="x\)", std::nullopt},
      // Tokens.
      {"a=*foo/bar:baz, b=Text, c=x!#$%&'*+-.^_`|~9", "a=*foo/bar:baz, b=Text, c=x!#$%&'*+-.^_`|~9"},
      // Byte sequences: padding optional, canonical with it.
      {"a=:aGVsbG8=:, b=:aGVsbG8:, c=::", "a=:aGVsbG8=:, b=:aGVsbG8=:, c=::"},
      {"a=:aGVsbG9=:", "a=:aGVsbG8=:"},  // stray low bits
      {"a=:aGVsbG8=", std::nullopt},
      {"a=:aGV sbG8=:", std::nullopt},
      {"a=:a:", std::nullopt},
      {"a=:aGVs-G8=:", std::nullopt},
      {"a=:=aGVsbG8:", std::nullopt},
      // Inner lists.
      {"a=(1 2 \"x\" tok :AQ==: ?0);p", "a=(1 2 \"x\" tok :AQ==: ?0);p"},
      {"a=(  1   2  ), b=()", "a=(1 2), b=()"},
      {"a=(1;q=2 tok;r);s=?0", "a=(1;q=2 tok;r);s=?0"},
      {"a=(1,2)", std::nullopt},
      {"a=(1 2", std::nullopt},
      {"a=((1))", std::nullopt},
      {"a=(1)(2)", std::nullopt},
      // Kinds outside this format's first version.
      {"a=@1659578233", std::nullopt},
      {"a=%\"x\"", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(canonical(r.in), r.want) << '"' << r.in << '"';
}

TEST(StructuredFieldTest, ValuesOfEachKind) {
  Result<Dictionary> got = ParseDictionary("n=-12;u=\"s\", d=2.5, s=\"q\\\"\", t=ab/c, b=:AP8=:, f=?0, l=(1 x;y);z");
  ASSERT_FALSE(got.err) << got.err.Text();
  const Dictionary want = {
      {"n", Item{int64_t{-12}, {{"u", std::string("s")}}}},
      {"d", Item{Decimal{2500}, {}}},
      {"s", Item{std::string("q\""), {}}},
      {"t", Item{Token{"ab/c"}, {}}},
      {"b", Item{ByteSequence{std::string("\x00\xff", 2)}, {}}},
      {"f", Item{false, {}}},
      {"l", InnerList{{Item{int64_t{1}, {}}, Item{Token{"x"}, {{"y", true}}}}, {{"z", true}}}},
  };
  EXPECT_EQ(got.value, want);
  ASSERT_NE(Find(got.value, "t"), nullptr);
  EXPECT_EQ(std::get<Item>(*Find(got.value, "t")).value, BareItem(Token{"ab/c"}));
  EXPECT_EQ(Find(got.value, "T"), nullptr);
}

TEST(StructuredFieldTest, SeveralLinesReadAsOneJoinedWithCommas) {
  struct row {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {{}, ""},
      {{"a=1"}, "a=1"},
      {{"a=1", "b=2", "a=3"}, "a=3, b=2"},
      {{"a=1", ""}, std::nullopt},  // a trailing comma once joined
      {{"a=(1", "2)"}, std::nullopt},
      {{"a=1", "B=2"}, std::nullopt},
  };
  for (const row& r : rows) {
    Result<Dictionary> d = ParseDictionary(std::span<const std::string>(r.lines));
    std::optional<std::string> got;
    if (!d.err) got = Serialize(d.value).value;
    EXPECT_EQ(got, r.want) << ::testing::PrintToString(r.lines);
  }
}

TEST(StructuredFieldTest, SerializeRefusesValuesWithoutText) {
  const Dictionary rows[] = {
      {{"A", Item{int64_t{1}, {}}}},
      {{"", Item{int64_t{1}, {}}}},
      {{"a", Item{int64_t{1}, {{"p;", true}}}}},
      {{"a", Item{int64_t{1}, {}}}, {"a", Item{int64_t{2}, {}}}},
      {{"a", Item{int64_t{1}, {{"p", true}, {"p", false}}}}},
      {{"a", Item{int64_t{1'000'000'000'000'000}, {}}}},
      {{"a", Item{Decimal{-1'000'000'000'000'000}, {}}}},
      {{"a", Item{std::string("line\n"), {}}}},
      {{"a", Item{Token{"1x"}, {}}}},
      {{"a", Item{Token{""}, {}}}},
      {{"a", Item{Token{"a b"}, {}}}},
      {{"a", InnerList{{Item{Token{"ok"}, {}}, Item{std::string("\x7f"), {}}}, {}}}},
  };
  for (const Dictionary& d : rows) {
    Result<std::string> got = Serialize(d);
    EXPECT_TRUE(got.err) << "wrote " << got.value;
  }
}

}  // namespace
}  // namespace tolvane::sfv
