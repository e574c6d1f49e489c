// The token file: what a good file gives, every fault refusing the whole
// file with its line number and without quoting it, and reading by path
// (a missing file, a symbolic link replaced as a mounted secret is).
#include "internal/access/token_file.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/access/token.h"
#include "tests/support/temp_dir.h"

namespace tolvane::access {
namespace {

// Tokens and their hashes are made afresh for each run: none is written down.
std::string freshToken() {
  Result<std::string> token = NewToken();
  // An error gives the empty string, which the test that pastes a token checks for before using
  // it.
  return token.err ? std::string() : token.value;
}
std::string hashOf(const std::string& token) {
  Result<std::string> hash = TokenHash(token);
  return hash.err ? std::string() : hash.value;
}
// Byte i of the digest that hash ("sha256:" and hex) spells.
int byteOf(const std::string& hash, size_t i) { return std::stoi(hash.substr(7 + 2 * i, 2), nullptr, 16); }
// Two fresh tokens give two hashes that differ, so the duplicate-hash case below is built only
// from hashA repeated.
const std::string hashA = hashOf(freshToken());
const std::string hashB = hashOf(freshToken());

TEST(TokenFileTest, GoodFileGivesEntriesInOrder) {
  // Comments, blank and whitespace-only lines, tabs, runs of spaces, a trailing comment and a
  // missing final line feed must all be accepted, and only the three lines with a name yield
  // entries.
  const std::string text = "# who may do what\n"
                           "\n"
                           "release\t" + hashA + "  read:*\twrite:main-*   # the release job\n"
                           "   \t \n"
                           "anonymous - read:public-*\n"
                           "pr.build_1-x " + hashB + " read:pr-1*";  // no final line feed
  Result<TokenTable> t = ParseTokenFile(text);
  ASSERT_FALSE(t.err) << t.err.Text();
  // Entries keep the file's order, so index 0, 1 and 2 are release, anonymous and the pr entry.
  ASSERT_EQ(t.value.entries.size(), 3u);

  const Entry& release = t.value.entries[0];
  EXPECT_EQ(release.name, "release");
  ASSERT_TRUE(release.hash);
  // The parsed hash holds 32 bytes; byteOf skips the seven characters of "sha256:" and reads two
  // hex digits per byte, so byte 1 comes from characters 9 and 10.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*release.hash)[i], byteOf(hashA, i)) << i;
  EXPECT_TRUE(release.Allows(Access::Read, "anything"));
  EXPECT_TRUE(release.Allows(Access::Write, "main-42"));
  EXPECT_FALSE(release.Allows(Access::Write, "pr-42"));

  const Entry& anonymous = t.value.entries[1];
  EXPECT_EQ(anonymous.name, "anonymous");
  // The "-" in the hash field leaves the anonymous entry with no hash at all.
  EXPECT_FALSE(anonymous.hash);
  EXPECT_TRUE(anonymous.Allows(Access::Read, "public-x"));
  EXPECT_FALSE(anonymous.Allows(Access::Write, "public-x"));

  const Entry& pr = t.value.entries[2];
  // A name may mix ".", "_", "-" and digits.
  EXPECT_EQ(pr.name, "pr.build_1-x");
  ASSERT_TRUE(pr.hash);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ((*pr.hash)[i], byteOf(hashB, i)) << i;
}

TEST(TokenFileTest, CertificateEntriesHoldNoHash) {
  // "x509" in the hash field marks a certificate entry, while "x509" inside a trailing comment is
  // ignored.
  Result<TokenTable> t = ParseTokenFile("release " + hashA + " read:*\n"
                                        "runner-7.farm x509\tread:main-* write:main-*\n"
                                        "viewer x509 read:*  # x509 is a credential, not a name\n"
                                        "anonymous - read:public-*\n");
  ASSERT_FALSE(t.err) << t.err.Text();
  ASSERT_EQ(t.value.entries.size(), 4u);
  struct {
    const char* name;
    Credential credential;
    bool hash;
  } want[] = {{"release", Credential::Token, true},
              {"runner-7.farm", Credential::Certificate, false},
              {"viewer", Credential::Certificate, false},
              {"anonymous", Credential::None, false}};
  // Only the token entry carries a hash; certificate entries and anonymous have none, and each
  // entry's credential kind must match.
  for (size_t i = 0; i < std::size(want); ++i) {
    const Entry& e = t.value.entries[i];
    EXPECT_EQ(e.name, want[i].name);
    EXPECT_EQ(e.credential, want[i].credential) << e.name;
    EXPECT_EQ(e.hash.has_value(), want[i].hash) << e.name;
  }
  // A certificate entry's scopes act as any entry's: write:main-* covers main-3, and no read scope
  // covers pr-3.
  EXPECT_TRUE(t.value.entries[1].Allows(Access::Write, "main-3"));
  EXPECT_FALSE(t.value.entries[1].Allows(Access::Read, "pr-3"));
}

TEST(TokenFileTest, EmptyFileHasNoEntries) {
  // Empty text, only blank lines or only a comment parse without error and give an empty table.
  for (const char* text : {"", "\n\n", "# nobody yet\n"}) {
    Result<TokenTable> t = ParseTokenFile(text);
    EXPECT_FALSE(t.err) << text;
    EXPECT_TRUE(t.value.entries.empty()) << text;
  }
}

TEST(TokenFileTest, FaultsRefuseTheWholeFileByLine) {
  const std::string good = "ci " + hashA + " read:*\n";
  const std::string name64(64, 'n');
  struct {
    std::string text;
    std::string error;  // the error's text begins with it
  } cases[] = {
      {good + "ci " + hashB + " read:*\n", "line 2: the name \"ci\" was given on line 1 already"},
      {good + "other " + hashA + " write:*\n", "line 2: the hash of line 1 again"},
      {"ci sha256:" + std::string(64, 'A') + " read:*\n", "line 1: the hash is not"},
      // Certificate entries: the credential spelled exactly, a name as any
      // other entry's, and anonymous never one.
      {"ci X509 read:*\n", "line 1: the hash is not"},
      {"ci x509: read:*\n", "line 1: the hash is not"},
      {"ci x509\n", "line 1: want a name, a hash"},
      {"ci x509 # read:*\n", "line 1: want a name, a hash"},
      {good + "ci x509 read:*\n", "line 2: the name \"ci\" was given on line 1 already"},
      {"ci x509 read:*\nci " + hashA + " read:*\n", "line 2: the name \"ci\" was given on line 1 already"},
      {"anonymous x509 read:*\n", "line 1: anonymous takes -"},
      {"tlv_abc x509 read:*\n", "line 1: the name begins like a token"},
      {"c@farm x509 read:*\n", "line 1: the name is not"},
      {"ci x509 read:a*b\n", "line 1: field 3 is not a scope"},
      {"ci sha256:" + std::string(63, 'a') + " read:*\n", "line 1: the hash is not"},
      {"ci sha256:" + std::string(65, 'a') + " read:*\n", "line 1: the hash is not"},
      {"ci SHA256:" + std::string(64, 'a') + " read:*\n", "line 1: the hash is not"},
      {"ci " + std::string(64, 'a') + " read:*\n", "line 1: the hash is not"},
      {good + "ci2 " + hashB + " read:* delete:*\n", "line 2: field 4 is not a scope"},
      {good + "ci2 " + hashB + " read\n", "line 2: field 3 is not a scope"},
      {good + "ci2 " + hashB + " read:a*b\n", "line 2: field 3 is not a scope"},
      {good + "ci2 " + hashB + "\n", "line 2: want a name, a hash"},
      {"ci\n", "line 1: want a name, a hash"},
      {"c/i " + hashA + " read:*\n", "line 1: the name is not"},
      {name64 + "n " + hashA + " read:*\n", "line 1: the name is not"},
      {"tlv_abc " + hashA + " read:*\n", "line 1: the name begins like a token"},
      {"anonymous " + hashA + " read:*\n", "line 1: anonymous takes -"},
      {"ci - read:*\n", "line 1: only anonymous takes -"},
      {good + "anonymous - read:*\nanonymous - write:*\n", "line 3: the name \"anonymous\" was given on line 2"},
      {"ci " + hashA + " read:*\r\n", "line 1: carriage return"},
      {good + "# comment\r\n", "line 2: carriage return"},
      {"\xef\xbb\xbf" + good, "line 1: byte-order mark"},
      {good + "# caf\xe9\n", "line 2: not UTF-8"},
      {good + "# \xc0\xaf\n", "line 2: not UTF-8"},  // an overlong "/"
  };
  // Every case holds at least one fault, and even where earlier lines are good the table comes
  // back empty, so one bad line refuses the whole file.
  for (const auto& c : cases) {
    Result<TokenTable> t = ParseTokenFile(c.text);
    ASSERT_TRUE(t.err) << c.text;
    // Only the start of the message is compared, so each case fixes the line number and the kind
    // of fault but not the rest of the text.
    EXPECT_EQ(t.err.Text().substr(0, c.error.size()), c.error) << t.err.Text();
    EXPECT_TRUE(t.value.entries.empty()) << c.text;
  }
  // Names with a shape of their own are fine.
  EXPECT_FALSE(ParseTokenFile(name64 + " " + hashA + " read:*\n").err);
  // Multi-byte UTF-8 in a comment is accepted, unlike the lone and overlong bytes refused above.
  EXPECT_FALSE(ParseTokenFile("# caf\xc3\xa9 \xe2\x9c\x93\n" + good).err);
}

TEST(TokenFileTest, ErrorsQuoteNoHashScopeOrLine) {
  // A token pasted where a hash or a scope belongs.
  const std::string token = freshToken();
  ASSERT_FALSE(token.empty());
  // The token is pasted as the hash, as a scope, after "sha256:" and as the name, and each
  // placement must be refused.
  for (const std::string& text : {"ci " + token + " read:*\n", "ci " + hashA + " " + token + "\n",
                                  "ci sha256:" + token + " read:*\n", token + " " + hashA + " read:*\n"}) {
    Result<TokenTable> t = ParseTokenFile(text);
    ASSERT_TRUE(t.err) << text;
    // The check skips the token's first four characters and the seven of "sha256:", so only the
    // secret part of the token and the hash's hex digits must not appear in the message.
    EXPECT_EQ(t.err.Text().find(token.substr(4)), std::string::npos) << t.err.Text();
    EXPECT_EQ(t.err.Text().find(hashA.substr(7)), std::string::npos) << t.err.Text();
  }
}

class TokenFileLoadTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir.path() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testing::TempDir dir;
};

TEST_F(TokenFileLoadTest, MissingFileNamesThePath) {
  const std::string path = dir.path() + "/absent";
  Result<TokenTable> t = LoadTokenFile(path);
  ASSERT_TRUE(t.err);
  // The whole message is fixed: "open", the path, then the reason.
  EXPECT_EQ(t.err.Text(), "open " + path + ": no such file or directory");
}

TEST_F(TokenFileLoadTest, FaultNamesPathAndLine) {
  const std::string path = write("tokens", "ci " + hashA + " read:*\nci " + hashB + " read:*\n");
  Result<TokenTable> t = LoadTokenFile(path);
  ASSERT_TRUE(t.err);
  // rfind at position 0 tests for a prefix: the path comes first, then the line number of the
  // fault.
  EXPECT_EQ(t.err.Text().rfind(path + ": line 2: ", 0), 0u) << t.err.Text();
}

TEST_F(TokenFileLoadTest, ReadsThroughALinkReplacedBetweenReads) {
  const std::string first = write("v1", "one " + hashA + " read:*\n");
  const std::string second = write("v2", "one " + hashA + " read:*\ntwo " + hashB + " write:*\n");
  const std::string link = dir.path() + "/tokens";
  ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
  Result<TokenTable> t = LoadTokenFile(link);
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.value.entries.size(), 1u);

  // As a mounted secret is replaced: a new link renamed over the old.
  const std::string next = dir.path() + "/tokens.next";
  ASSERT_EQ(::symlink(second.c_str(), next.c_str()), 0);
  // rename swaps the link in one step, so the next load follows the new target and finds two
  // entries.
  ASSERT_EQ(::rename(next.c_str(), link.c_str()), 0);
  t = LoadTokenFile(link);
  ASSERT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.value.entries.size(), 2u);
}

}  // namespace
}  // namespace tolvane::access
