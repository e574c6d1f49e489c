// The Bearer credential of an Authorization field: what is one, and what
// is malformed.
#include "internal/http/authorization.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

using State = BearerCredential::State;

TEST(AuthorizationTest, BearerFields) {
  struct {
    std::vector<std::string> lines;
    State state;
    const char* token;
  } cases[] = {
      {{}, State::Absent, ""},
      {{"Bearer tlv_abc-_"}, State::Present, "tlv_abc-_"},
      {{"bearer abc"}, State::Present, "abc"},
      {{"BEARER abc"}, State::Present, "abc"},
      {{"Bearer    abc"}, State::Present, "abc"},
      {{"Bearer a.b~c+d/e=="}, State::Present, "a.b~c+d/e=="},
      {{"Bearer abc "}, State::Present, "abc"},  // trailing white space is the field's, not the token's
      {{""}, State::Malformed, ""},
      {{"Bearer"}, State::Malformed, ""},
      {{"Bearer "}, State::Malformed, ""},
      {{"Bearer\tabc"}, State::Malformed, ""},
      {{"Bearerabc"}, State::Malformed, ""},
      {{"Basic YWxhZGRpbjpvcGVuc2VzYW1l"}, State::Malformed, ""},
      {{"Token abc"}, State::Malformed, ""},
      {{"Bearer a b"}, State::Malformed, ""},
      {{"Bearer a,b"}, State::Malformed, ""},
      {{"Bearer abc, Bearer def"}, State::Malformed, ""},
      {{"Bearer =abc"}, State::Malformed, ""},
      {{"Bearer ab=c"}, State::Malformed, ""},
      {{"Bearer ab\"c"}, State::Malformed, ""},
      {{"Bearer \xc3\xa9"}, State::Malformed, ""},
      {{"Bearer realm=\"x\""}, State::Malformed, ""},
      {{"Bearer abc", "Bearer abc"}, State::Malformed, ""},
      {{"Bearer abc", ""}, State::Malformed, ""},
  };
  for (const auto& c : cases) {
    BearerCredential got = ParseBearer(c.lines);
    const std::string what = c.lines.empty() ? "(none)" : c.lines[0];
    EXPECT_EQ(got.state, c.state) << what;
    EXPECT_EQ(got.token, c.token) << what;
  }
}

}  // namespace
}  // namespace tolvane::http
