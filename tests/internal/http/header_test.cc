// Header: case-insensitive names, order of first addition, and lookups that
// stay right after fields are removed or the header is copied.
#include "internal/http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::http {
namespace {

std::vector<std::string> names(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.name);
  return out;
}

TEST(HttpHeader, NamesFoldCaseAndKeepTheFirstSpelling) {
  Header h;
  h.Add("X-Tag", "one");
  h.Add("x-tag", "two");
  h.Set("Content-Type", "a");
  h.Set("CONTENT-TYPE", "b");
  EXPECT_EQ(h.Values("X-TAG"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(h.Get("content-type"), "b");
  EXPECT_EQ(names(h), (std::vector<std::string>{"X-Tag", "Content-Type"}));
  EXPECT_FALSE(h.Has("X-Ta"));
  EXPECT_EQ(h.Get("Absent"), "");
  EXPECT_TRUE(h.Values("Absent").empty());
}

TEST(HttpHeader, RemovingAFieldLeavesTheOthersFindable) {
  Header h;
  for (const char* n : {"A", "B", "C", "D"}) h.Add(n, std::string(n) + "1");
  h.Del("b");
  EXPECT_FALSE(h.Has("B"));
  EXPECT_EQ(names(h), (std::vector<std::string>{"A", "C", "D"}));
  EXPECT_EQ(h.Get("A"), "A1");
  EXPECT_EQ(h.Get("C"), "C1");
  EXPECT_EQ(h.Get("D"), "D1");
  h.Del("A");
  h.Add("B", "B2");  // comes back at the end
  h.Add("d", "D2");
  EXPECT_EQ(names(h), (std::vector<std::string>{"C", "D", "B"}));
  EXPECT_EQ(h.Values("D"), (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(h.Get("B"), "B2");
  h.Del("Absent");
  EXPECT_EQ(h.fields().size(), 3u);
}

TEST(HttpHeader, CopiesAreIndependent) {
  Header a;
  a.Add("One", "1");
  Header b = a;
  b.Add("Two", "2");
  b.Set("One", "changed");
  a.Del("One");
  EXPECT_FALSE(a.Has("Two"));
  EXPECT_TRUE(a.fields().empty());
  EXPECT_EQ(b.Get("one"), "changed");
  EXPECT_EQ(b.Get("two"), "2");
  Header c;
  c = b;
  b.Del("One");
  EXPECT_EQ(c.Get("ONE"), "changed");
  EXPECT_EQ(names(c), (std::vector<std::string>{"One", "Two"}));
}

// Few fields are scanned, many are indexed; both must agree on every
// lookup after additions in mixed case, removals and copies.
TEST(HttpHeader, LookupsHoldAcrossSizesRemovalsAndCopies) {
  for (size_t count : {5, 16, 17, 40, 1000}) {
    SCOPED_TRACE(count);
    Header h;
    auto name = [](size_t i) { return "Field-" + std::to_string(i); };
    auto upper = [&](size_t i) { return "FIELD-" + std::to_string(i); };
    for (size_t i = 0; i < count; ++i) h.Add(name(i), std::to_string(i));
    for (size_t i = 0; i < count; i += 2) h.Add(upper(i), "again");
    for (size_t i = 1; i < count; i += 3) h.Del(name(i));
    Header copy = h;
    h.Set("late", "x");
    for (size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      bool removed = i % 3 == 1;
      ASSERT_EQ(copy.Has(upper(i)), !removed);
      if (removed) continue;
      std::vector<std::string> want{std::to_string(i)};
      if (i % 2 == 0) want.push_back("again");
      ASSERT_EQ(copy.Values(name(i)), want);
      ASSERT_EQ(h.Get(upper(i)), std::to_string(i));
    }
    EXPECT_FALSE(copy.Has("LATE"));
    EXPECT_EQ(h.Get("Late"), "x");
    EXPECT_EQ(h.fields().size(), copy.fields().size() + 1);
    std::vector<std::string> order = names(copy);
    for (size_t k = 1; k < order.size(); ++k) {
      ASSERT_LT(std::stoul(order[k - 1].substr(6)), std::stoul(order[k].substr(6))) << "order of first addition";
    }
  }
}

// Clear, Del and copies leave spare fields behind for reuse; nothing of a
// spare's old name or values may show through the fields added next.
TEST(HttpHeader, FieldsAddedAfterClearRemovalOrCopyShowNothingOld) {
  Header h;
  for (size_t i = 0; i < 40; ++i) h.Add("Old-" + std::to_string(i), "v");
  h.Add("Old-0", "second value");
  h.Clear();
  EXPECT_TRUE(h.fields().empty());
  EXPECT_FALSE(h.Has("Old-0"));
  EXPECT_FALSE(h.Has("Old-39"));  // the index of many fields went too
  h.Add("A", "1");
  h.Add("B", "2");
  EXPECT_EQ(names(h), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(h.Values("A"), std::vector<std::string>{"1"});
  EXPECT_FALSE(h.Has("Old-0"));

  // A removed field of two values becomes the spare the next name takes.
  h.Add("B", "3");
  h.Del("B");
  h.Add("C", "4");
  EXPECT_EQ(h.Values("C"), std::vector<std::string>{"4"});
  EXPECT_EQ(names(h), (std::vector<std::string>{"A", "C"}));
  h.Set("A", "only");
  EXPECT_EQ(h.Values("A"), std::vector<std::string>{"only"});

  // Copied into a header that had more fields and values before.
  Header target;
  for (const char* n : {"P", "Q", "R", "S"}) {
    target.Add(n, "x");
    target.Add(n, "y");
  }
  target = h;
  EXPECT_EQ(names(target), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(target.Values("C"), std::vector<std::string>{"4"});
  EXPECT_FALSE(target.Has("P"));
  target.Add("D", "5");
  EXPECT_EQ(target.Values("D"), std::vector<std::string>{"5"});

  // Moving leaves the source empty and usable.
  Header moved = std::move(target);
  EXPECT_TRUE(target.fields().empty());  // NOLINT(bugprone-use-after-move): the state after a move is specified
  EXPECT_FALSE(target.Has("A"));
  target.Add("E", "6");
  EXPECT_EQ(names(target), std::vector<std::string>{"E"});
  EXPECT_EQ(names(moved), (std::vector<std::string>{"A", "C", "D"}));
}

}  // namespace
}  // namespace tolvane::http
