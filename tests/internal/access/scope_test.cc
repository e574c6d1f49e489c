// Scopes: which patterns parse, and which ids each covers, at the edges of
// a prefix and of the id's length.
#include "internal/access/scope.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane::access {
namespace {

TEST(ScopeTest, PatternsCoverIds) {
  struct {
    const char* scope;
    const char* id;
    bool read, write;
  } cases[] = {
      {"read:pr-1*", "pr-1", true, false},  // the prefix alone
      {"read:pr-1*", "pr-10", true, false},
      {"read:pr-1*", "pr-", false, false},  // shorter than the prefix
      {"read:pr-1*", "pr-2", false, false},
      {"read:pr-1*", "PR-1", false, false},  // case counts
      {"read:pr-1*", "xpr-1", false, false},
      {"write:pr-1", "pr-1", false, true},
      {"write:pr-1", "pr-10", false, false},  // an exact id covers itself only
      {"write:pr-1", "pr-", false, false},
      {"read:*", "anything", true, false},
      {"write:*", "@", false, true},
      {"read:a@b_c-*", "a@b_c-d", true, false},
  };
  for (const auto& c : cases) {
    std::optional<Scope> s = ParseScope(c.scope);
    ASSERT_TRUE(s) << c.scope;
    EXPECT_EQ(s->Allows(Access::Read, c.id), c.read) << c.scope << " read " << c.id;
    EXPECT_EQ(s->Allows(Access::Write, c.id), c.write) << c.scope << " write " << c.id;
  }
}

TEST(ScopeTest, RefusedPatterns) {
  const std::string longest(128, 'a');
  EXPECT_TRUE(ParseScope("read:" + longest));
  EXPECT_TRUE(ParseScope("read:" + longest + "*"));
  for (const std::string& text : {
           std::string("read"),
           std::string("read:"),
           std::string("write:"),
           std::string("delete:x"),
           std::string("Read:x"),
           std::string("read:**"),
           std::string("read:a*b"),
           std::string("read:*a"),
           std::string("read:a.b"),
           std::string("read:a/b"),
           std::string("read:a b"),
           std::string("read:\xc3\xa9"),
           std::string("read:") + longest + "a",
           std::string("read:") + longest + "a*",
           std::string(" read:x"),
       }) {
    EXPECT_FALSE(ParseScope(text)) << text;
  }
}

}  // namespace
}  // namespace tolvane::access
