// The token command words: a new token and its hash, which hash-token
// gives again from the token; input that is no token; and the usage line
// for words near them.
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

// Runs the executable with input on standard input, through the shell.
RunResult hashToken(const std::string& input) {
  TempDir dir;
  const std::string in = dir.path() + "/in", out = dir.path() + "/out", err = dir.path() + "/err";
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  // The binary's path is single-quoted for the shell, while the temporary paths go in unquoted;
  // the input is written to a file in binary mode, so trailing "\n", "\r\n" or no line end reaches
  // hash-token exactly as given.
  const std::string cmd = std::string("'") + TOLVANE_BINARY + "' hash-token <" + in + " >" + out + " 2>" + err;
  int status = std::system(cmd.c_str());
  RunResult r;
  // The exit code is read only as the tests' expectation; a run killed by a signal shows as exited
  // false, which the first test asserts against.
  r.status.exited = WIFEXITED(status);
  r.status.code = WEXITSTATUS(status);
  auto slurp = [](const std::string& path) {
    std::string text;
    FILE* g = std::fopen(path.c_str(), "rb");
    char buf[4096];
    // The loop stops at end of file or when the file could not be opened, so a missing output file
    // reads as empty text.
    for (size_t n; g && (n = std::fread(buf, 1, sizeof buf, g)) > 0;) text.append(buf, n);
    if (g) std::fclose(g);
    return text;
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(TokenCommandsTest, TokenPrintsATokenAndTheHashHashTokenGives) {
  RunResult made = RunTolvane({"tolvane", "token"}, {});
  ASSERT_TRUE(made.status.exited);
  EXPECT_EQ(made.status.code, 0);
  EXPECT_EQ(made.err, "");
  std::smatch m;
  // The output must be exactly two lines: "tlv_" with 43 characters of the letters, digits, "_"
  // and "-", then "sha256:" with 64 lowercase hex digits; on a mismatch the output is printed and
  // the test stops.
  ASSERT_TRUE(std::regex_match(made.out, m, std::regex("(tlv_[A-Za-z0-9_-]{43})\n(sha256:[0-9a-f]{64})\n")))
      << made.out;
  const std::string token = m[1], hash = m[2];
  // The same token with no line end, with "\n" and with "\r\n" must each give the hash printed
  // beside it, so one trailing line end of either kind is not hashed.
  for (const std::string& input : {token, token + "\n", token + "\r\n"}) {
    RunResult again = hashToken(input);
    EXPECT_EQ(again.status.code, 0) << again.err;
    EXPECT_EQ(again.out, hash + "\n");
  }
  // A second run prints other text, so the token is new on each run.
  EXPECT_NE(RunTolvane({"tolvane", "token"}, {}).out, made.out);
}

TEST(TokenCommandsTest, HashTokenOfAKnownInput) {
  // FIPS 180-2's example "abc".
  RunResult r = hashToken("abc\n");
  EXPECT_EQ(r.status.code, 0);
  // The expected digest is that of "abc" alone, so the trailing line feed is not part of what is
  // hashed.
  EXPECT_EQ(r.out, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

TEST(TokenCommandsTest, HashTokenRefusesWhatNoBearerFieldCarries) {
  // Empty input, a bare line feed, inner or leading space, two lines, a leading "=" and non-ASCII
  // bytes each give exit 1, nothing on standard output and the same logged message.
  for (const std::string& input : {std::string(""), std::string("\n"), std::string("a b\n"), std::string(" abc\n"),
                                   std::string("abc\nabc\n"), std::string("=abc"), std::string("tlv_\xc3\xa9\n")}) {
    RunResult r = hashToken(input);
    EXPECT_EQ(r.status.code, 1) << input;
    EXPECT_EQ(r.out, "") << input;
    EXPECT_NE(r.err.find("\"msg\":\"no token on standard input\""), std::string::npos) << r.err;
  }
}

TEST(TokenCommandsTest, OtherWordsGiveTheUsageLine) {
  // Words close to a command, differing in case, number, separator or a leading "--", are not
  // recognised and fall through to the usage line with exit 1.
  for (const char* word : {"Token", "tokens", "hash", "hash_token", "--token"}) {
    RunResult r = RunTolvane({"tolvane", word}, {});
    EXPECT_EQ(r.status.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "usage: tolvane <version|serve>\n") << word;
  }
}

}  // namespace
}  // namespace tolvane::testing
