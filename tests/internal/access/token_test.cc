// Tokens: the shape of a new one, that two are never alike, and the hash
// against the standard's own test vector.
#include "internal/access/token.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::access {
namespace {

TEST(TokenTest, NewTokensAreBase64urlOf32BytesAndDiffer) {
  const std::regex shape("tlv_[A-Za-z0-9_-]{43}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<std::string> t = NewToken();
    ASSERT_FALSE(t.err) << t.err.Text();
    EXPECT_TRUE(std::regex_match(t.value, shape)) << t.value;
    // 43 characters carry 258 bits: the last holds the 32nd byte's last 4
    // bits and 2 zero bits, so its value is a multiple of 4.
    EXPECT_NE(std::string("AEIMQUYcgkosw048").find(t.value.back()), std::string::npos) << t.value;
    seen.insert(t.value);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(TokenTest, HashIsLowerHexSha256) {
  // FIPS 180-2's example "abc".
  Result<std::string> h = TokenHash("abc");
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.value, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tolvane::access
