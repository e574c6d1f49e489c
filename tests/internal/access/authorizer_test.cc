// The authorizer's answers for every kind of request, the match found
// wherever the entry sits among many, and tables replaced while other
// threads ask (run under ThreadSanitizer).
#include "internal/access/authorizer.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/access/token.h"

namespace tolvane::access {
namespace {

std::string hashOf(const std::string& token) { return TokenHash(token).value; }

TokenTable parse(const std::string& text) {
  Result<TokenTable> t = ParseTokenFile(text);
  EXPECT_FALSE(t.err) << t.err.Text();
  return std::move(t.value);
}

const std::string file = "reader " + hashOf("tok-reader") + " read:*\n" +
                         "writer " + hashOf("tok-writer") + " write:main-*\n" +
                         "pr " + hashOf("tok-pr") + " read:pr-1* write:pr-1*\n" +
                         "anonymous - read:public-*\n";

TEST(AuthorizerTest, Decisions) {
  Authorizer a(parse(file));
  const std::optional<std::string_view> none;
  struct {
    std::optional<std::string_view> token;
    const char* id;
    Access access;
    Verdict verdict;
    const char* principal;
  } cases[] = {
      {"tok-reader", "main-1", Access::Read, Verdict::Allowed, "reader"},
      {"tok-reader", "main-1", Access::Write, Verdict::Forbidden, "reader"},
      {"tok-writer", "main-1", Access::Write, Verdict::Allowed, "writer"},
      {"tok-writer", "main-1", Access::Read, Verdict::Forbidden, "writer"},  // write is not read
      {"tok-writer", "pr-1", Access::Write, Verdict::Forbidden, "writer"},
      {"tok-pr", "pr-10", Access::Write, Verdict::Allowed, "pr"},
      {"tok-pr", "pr-", Access::Read, Verdict::Forbidden, "pr"},
      {"tok-unknown", "main-1", Access::Read, Verdict::InvalidToken, ""},
      // An unknown token is refused even where anonymous may.
      {"tok-unknown", "public-1", Access::Read, Verdict::InvalidToken, ""},
      {"tok-reade", "main-1", Access::Read, Verdict::InvalidToken, ""},
      {"", "main-1", Access::Read, Verdict::InvalidToken, ""},
      {none, "public-1", Access::Read, Verdict::Allowed, "anonymous"},
      {none, "public-1", Access::Write, Verdict::Missing, ""},
      {none, "main-1", Access::Read, Verdict::Missing, ""},
      // A token is looked up by its hash alone; the name is no credential.
      {"anonymous", "public-1", Access::Read, Verdict::InvalidToken, ""},
      {"reader", "main-1", Access::Read, Verdict::InvalidToken, ""},
  };
  for (const auto& c : cases) {
    Credentials cred;
    cred.bearerToken = c.token;
    Decision d = a.Authorize(c.id, c.access, cred);
    const std::string what = std::string(c.token.value_or("(none)")) + " " + c.id;
    EXPECT_EQ(d.verdict, c.verdict) << what;
    EXPECT_EQ(d.principal, c.principal) << what;
  }
  EXPECT_EQ(a.Entries(), 4u);
}

// A verified certificate's name finds an x509 entry, whose scopes apply as
// a token's do; a token beside it decides alone; a name no x509 entry
// holds is as no credential at all.
TEST(AuthorizerTest, CertificateDecisions) {
  Authorizer a(parse("reader " + hashOf("tok-reader") + " read:*\n" +
                     "builder x509 read:main-* write:main-*\n" +
                     "viewer x509 read:main-*\n" +
                     "anonymous - read:public-*\n"));
  const std::optional<std::string_view> none;
  struct {
    std::optional<std::string_view> token;
    std::optional<std::string_view> certificate;
    const char* id;
    Access access;
    Verdict verdict;
    const char* principal;
  } cases[] = {
      {none, "builder", "main-1", Access::Write, Verdict::Allowed, "builder"},
      {none, "builder", "main-1", Access::Read, Verdict::Allowed, "builder"},
      {none, "viewer", "main-1", Access::Read, Verdict::Allowed, "viewer"},
      {none, "viewer", "main-1", Access::Write, Verdict::Forbidden, "viewer"},
      {none, "builder", "pr-1", Access::Write, Verdict::Forbidden, "builder"},
      // A known principal is judged by its own scopes, not anonymous's.
      {none, "viewer", "public-1", Access::Read, Verdict::Forbidden, "viewer"},
      // Names no x509 entry holds: judged as without credentials.
      {none, "stranger", "public-1", Access::Read, Verdict::Allowed, "anonymous"},
      {none, "stranger", "main-1", Access::Read, Verdict::Missing, ""},
      {none, "reader", "main-1", Access::Read, Verdict::Missing, ""},  // a token entry's name
      {none, "anonymous", "main-1", Access::Read, Verdict::Missing, ""},
      {none, "Builder", "main-1", Access::Read, Verdict::Missing, ""},
      {none, "builder ", "main-1", Access::Read, Verdict::Missing, ""},
      {none, "", "main-1", Access::Read, Verdict::Missing, ""},
      // The token decides, whatever the certificate.
      {"tok-reader", "builder", "main-1", Access::Write, Verdict::Forbidden, "reader"},
      {"tok-reader", "builder", "main-1", Access::Read, Verdict::Allowed, "reader"},
      {"tok-unknown", "builder", "main-1", Access::Read, Verdict::InvalidToken, ""},
      {"tok-reader", "stranger", "pr-1", Access::Read, Verdict::Allowed, "reader"},
  };
  for (const auto& c : cases) {
    Credentials cred;
    cred.bearerToken = c.token;
    cred.certificateName = c.certificate;
    Decision d = a.Authorize(c.id, c.access, cred);
    const std::string what = std::string(c.token.value_or("(none)")) + " + certificate " +
                             std::string(c.certificate.value_or("(none)")) + " " + c.id;
    EXPECT_EQ(d.verdict, c.verdict) << what;
    EXPECT_EQ(d.principal, c.principal) << what;
  }

  // Taking an entry out of the file takes its certificate's scopes away.
  a.Replace(parse("viewer x509 read:main-*\n"));
  Credentials builder;
  builder.certificateName = "builder";
  EXPECT_EQ(a.Authorize("main-1", Access::Write, builder).verdict, Verdict::Missing);
  Credentials viewer;
  viewer.certificateName = "viewer";
  EXPECT_EQ(a.Authorize("main-1", Access::Read, viewer).principal, "viewer");
}

TEST(AuthorizerTest, WithoutAnonymousEntryNoTokenIsMissing) {
  Authorizer a(parse("reader " + hashOf("t") + " read:*\n"));
  EXPECT_EQ(a.Authorize("x", Access::Read, {}).verdict, Verdict::Missing);
  Authorizer empty(TokenTable{});
  Credentials cred;
  cred.bearerToken = "t";
  EXPECT_EQ(empty.Authorize("x", Access::Read, cred).verdict, Verdict::InvalidToken);
  EXPECT_EQ(empty.Authorize("x", Access::Read, {}).verdict, Verdict::Missing);
}

TEST(AuthorizerTest, FindsTheEntryWhereverItSits) {
  // The first, a middle and the last of many, with the anonymous entry
  // (which has no hash) among them.
  std::string text;
  const int count = 200;
  for (int i = 0; i < count; ++i) {
    if (i == 100) text += "anonymous - read:public\n";
    text += "p" + std::to_string(i) + " " + hashOf("token-" + std::to_string(i)) + " read:id-" + std::to_string(i) +
            "\n";
  }
  Authorizer a(parse(text));
  for (int i : {0, 1, 99, 100, 101, count - 1}) {
    Credentials cred;
    const std::string token = "token-" + std::to_string(i);
    cred.bearerToken = token;
    Decision d = a.Authorize("id-" + std::to_string(i), Access::Read, cred);
    EXPECT_EQ(d.verdict, Verdict::Allowed) << i;
    EXPECT_EQ(d.principal, "p" + std::to_string(i));
    EXPECT_EQ(a.Authorize("id-" + std::to_string(i + 1), Access::Read, cred).verdict, Verdict::Forbidden) << i;
  }
}

TEST(AuthorizerTest, ReplaceTakesEffectForLaterQuestions) {
  Authorizer a(parse("old " + hashOf("t-old") + " read:*\n"));
  Credentials oldToken, newToken;
  oldToken.bearerToken = "t-old";
  newToken.bearerToken = "t-new";
  EXPECT_EQ(a.Authorize("x", Access::Read, oldToken).verdict, Verdict::Allowed);
  a.Replace(parse("new " + hashOf("t-new") + " read:*\nother " + hashOf("t-other") + " read:*\n"));
  EXPECT_EQ(a.Authorize("x", Access::Read, oldToken).verdict, Verdict::InvalidToken);
  EXPECT_EQ(a.Authorize("x", Access::Read, newToken).principal, "new");
  EXPECT_EQ(a.Entries(), 2u);
}

TEST(AuthorizerTest, ReplacedWhileOthersAsk) {
  // Two tables that both know "stay"; each knows one token of its own.
  const std::string stay = "stay " + hashOf("t-stay") + " read:*\n";
  const TokenTable one = parse(stay + "one " + hashOf("t-one") + " read:*\n");
  const TokenTable two = parse(stay + "two " + hashOf("t-two") + " read:*\n");
  Authorizer a(one);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      Credentials stayCred, oneCred;
      stayCred.bearerToken = "t-stay";
      oneCred.bearerToken = "t-one";
      while (!done.load()) {
        Decision d = a.Authorize("x", Access::Read, stayCred);
        if (d.verdict != Verdict::Allowed || d.principal != "stay") wrong.fetch_add(1);
        Decision o = a.Authorize("x", Access::Read, oneCred);
        if (o.verdict == Verdict::Allowed ? o.principal != "one" : o.verdict != Verdict::InvalidToken) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) a.Replace(i % 2 ? one : two);
  done = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(a.Entries(), 2u);
}

}  // namespace
}  // namespace tolvane::access
