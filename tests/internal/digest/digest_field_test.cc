// The digest fields: what counts as a sha-256 digest to check, as a broken
// field and as no digest at all; when Want-Repr-Digest asks for sha-256;
// and the Repr-Digest value written back.
#include "internal/digest/digest_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base64/base64.h"

namespace tolvane::digest {
namespace {

using State = Sha256Member::State;

// SHA-256 of "abc", padded and not.
const std::string abc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string abcUnpadded = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0";

TEST(DigestFieldTest, Sha256Member) {
  struct row {
    std::vector<std::string> lines;
    State want;
  };
  const std::string b31 = base64::Encode(std::string(31, 'x'));
  const std::string b33 = base64::Encode(std::string(33, 'x'));
  const row rows[] = {
      {{"sha-256=:" + abc + ":"}, State::Valid},
      {{"sha-256=:" + abcUnpadded + ":"}, State::Valid},
      {{"  sha-256=:" + abc + ":  "}, State::Valid},
      {{"sha-256=:" + abc + ":;note=\"x\";q=1"}, State::Valid},  // parameters ignored
      {{"md5=:AAAA:, sha-512=tok, sha-256=:" + abc + ":, x=1"}, State::Valid},
      {{"md5=:AAAA:", "sha-256=:" + abc + ":"}, State::Valid},  // two field lines
      {{"sha-256=:" + b31 + ":, sha-256=:" + abc + ":"}, State::Valid},  // the last one counts
      // No digest to check.
      {{}, State::Absent},
      {{""}, State::Absent},
      {{" "}, State::Absent},
      {{"sha-512=:" + abc + ":, md5=:AAAA:"}, State::Absent},
      {{"sha256=:" + abc + ":"}, State::Absent},
      // A broken field or sha-256 value.
      {{"SHA-256=:" + abc + ":"}, State::Invalid},
      {{"sha-256=:" + abc + ":, MD5=:AAAA:"}, State::Invalid},
      {{"sha-256=:" + b31 + ":"}, State::Invalid},
      {{"sha-256=:" + b33 + ":"}, State::Invalid},
      {{"sha-256=::"}, State::Invalid},
      {{"sha-256=:" + abc.substr(0, 43) + "!:"}, State::Invalid},
      {{"sha-256=:" + abc + "=:"}, State::Invalid},
      {{"sha-256=:" + abc}, State::Invalid},
      {{"sha-256=(:" + abc + ":)"}, State::Invalid},
      {{"sha-256=\"" + abc + "\""}, State::Invalid},
      {{"sha-256"}, State::Invalid},
      {{"sha-256=1"}, State::Invalid},
      {{"sha-256=:" + abc + ": x"}, State::Invalid},
      {{"sha-256=:" + abc + ":,"}, State::Invalid},
      {{"sha-256=:" + abc + ":", ""}, State::Invalid},
      {{"sha-256=:" + b31 + ":, sha-256=:" + abc + ":x"}, State::Invalid},
  };
  const Sha256Sum want = Sha256Of("abc").value;
  for (const row& r : rows) {
    Sha256Member got = ParseDigestField(r.lines);
    EXPECT_EQ(got.state, r.want) << ::testing::PrintToString(r.lines);
    if (r.want == State::Valid) {
      EXPECT_EQ(got.sum, want) << ::testing::PrintToString(r.lines);
    }
  }
}

TEST(DigestFieldTest, WantsSha256) {
  struct row {
    std::vector<std::string> lines;
    bool want;
  };
  const row rows[] = {
      {{"sha-256=1"}, true},
      {{"sha-256=10"}, true},
      {{"sha-512=3, sha-256=5;x=y"}, true},
      {{"md5=0", "sha-256=2"}, true},
      {{" sha-256=7 "}, true},
      {{}, false},
      {{""}, false},
      {{"sha-256=0"}, false},
      {{"sha-256=11"}, false},
      {{"sha-256=-1"}, false},
      {{"sha-256=1.0"}, false},
      {{"sha-256"}, false},  // a Boolean, not a preference
      {{"sha-256=\"1\""}, false},
      {{"sha-256=(1)"}, false},
      {{"sha-512=10"}, false},
      {{"SHA-256=1"}, false},
      {{"sha-256=1,"}, false},
      {{"sha-256=1 2"}, false},
      {{"sha-256=3", "sha-256=0"}, false},  // the last one counts
      {{"sha-256=0, sha-256=4"}, true},
  };
  for (const row& r : rows) EXPECT_EQ(WantsSha256(r.lines), r.want) << ::testing::PrintToString(r.lines);
}

TEST(DigestFieldTest, ValueWrittenReadsBack) {
  Sha256Sum sum = Sha256Of("abc").value;
  std::string value = DigestFieldValue(sum);
  EXPECT_EQ(value, "sha-256=:" + abc + ":");
  Sha256Member back = ParseDigestField(std::vector<std::string>{value});
  EXPECT_EQ(back.state, State::Valid);
  EXPECT_EQ(back.sum, sum);
}

}  // namespace
}  // namespace tolvane::digest
