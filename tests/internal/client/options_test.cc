#include "internal/client/options.h"

#include <gtest/gtest.h>

namespace tolvane::client {
namespace {

ParseResult parse(Command c, std::vector<std::string> args, std::map<std::string, std::string> env = {{"TOLVANE_URL", "http://h:1"}}) {
  return ParseOptions(c, args, env);
}

TEST(ClientOptions, DefaultsAndEnvironment) {
  ParseResult r = parse(Command::Pull, {"build-42", "out.tar"});
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_EQ(o.url, "http://h:1");
  EXPECT_EQ(o.id, "build-42");
  EXPECT_EQ(o.path, "out.tar");
  EXPECT_EQ(o.retries, 5);
  EXPECT_EQ(o.retryMaxTime, 300);
  EXPECT_EQ(o.connectTimeout, 10);
  EXPECT_EQ(o.stallTimeout, 60);
  EXPECT_EQ(o.progress, ProgressMode::Auto);
  EXPECT_EQ(o.contentType, "application/octet-stream");
  EXPECT_FALSE(o.expectDigest);
  EXPECT_TRUE(o.color);
  EXPECT_EQ(o.token, "");
}

TEST(ClientOptions, FlagsWinOverTheEnvironment) {
  ParseResult r = parse(Command::Push, {"--url", "https://flag/", "--cacert=ca.pem", "-q", "x", "-"},
                        {{"TOLVANE_URL", "http://env"}, {"TOLVANE_CACERT", "env.pem"}, {"TOLVANE_TOKEN", "t0k"},
                         {"NO_COLOR", "1"}});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.url, "https://flag");
  EXPECT_EQ(r.options.caCert, "ca.pem");
  EXPECT_EQ(r.options.token, "t0k");
  EXPECT_EQ(r.options.path, "-");
  EXPECT_TRUE(r.options.quiet);
  EXPECT_FALSE(r.options.color);
}

TEST(ClientOptions, ValuesAreParsed) {
  ParseResult r = parse(Command::Pull, {"--retries=0", "--retry-max-time", "2.5", "--connect-timeout", "1",
                                        "--stall-timeout", "0", "--progress", "lines", "-v", "--expect-digest",
                                        "sha256:" + std::string(62, '0') + "Ff", "--", "-dash-id", "f"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.retries, 0);
  EXPECT_EQ(r.options.retryMaxTime, 2.5);
  EXPECT_EQ(r.options.connectTimeout, 1);
  EXPECT_EQ(r.options.stallTimeout, 0);
  EXPECT_EQ(r.options.progress, ProgressMode::Lines);
  EXPECT_TRUE(r.options.verbose);
  ASSERT_TRUE(r.options.expectDigest);
  EXPECT_EQ((*r.options.expectDigest)[31], 0xff);
  EXPECT_EQ((*r.options.expectDigest)[0], 0);
  EXPECT_EQ(r.options.id, "-dash-id");
}

TEST(ClientOptions, UsageErrors) {
  struct Case {
    Command command;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {Command::Pull, {"x"}, "two arguments"},
      {Command::Pull, {"--retries", "1x", "x", "f"}, "--retries"},
      {Command::Pull, {"--retries", "99999", "x", "f"}, "--retries"},
      {Command::Pull, {"--stall-timeout", "-1", "x", "f"}, "--stall-timeout"},
      {Command::Pull, {"--connect-timeout", "1e3", "x", "f"}, "--connect-timeout"},
      {Command::Pull, {"--retry-max-time", "nan", "x", "f"}, "--retry-max-time"},
      {Command::Pull, {"--progress", "", "x", "f"}, "--progress"},
      {Command::Pull, {"--content-type", "a/b", "x", "f"}, "unknown option --content-type"},
      {Command::Push, {"--expect-digest", "sha256:00", "x", "f"}, "unknown option --expect-digest"},
      {Command::Pull, {"--expect-digest", "sha256:" + std::string(63, 'a') + "g", "x", "f"}, "--expect-digest"},
      {Command::Pull, {"--expect-digest", "sha256:" + std::string(63, 'a'), "x", "f"}, "--expect-digest"},
      {Command::Push, {"--content-type", "a\r\nX: y", "x", "f"}, "--content-type"},
      {Command::Push, {"--token=abc", "x", "f"}, "TOLVANE_TOKEN"},
      {Command::Push, {"--key", "k.pem", "x", "f"}, "--key needs --cert"},
      {Command::Push, {"--url", "http://h/?id=1", "x", "f"}, "without ? or #"},
      {Command::Push, {"--url", "h:8080", "x", "f"}, "http://"},
  };
  for (const Case& c : cases) {
    ParseResult r = parse(c.command, c.args);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error << " for " << c.args[0];
  }
  EXPECT_NE(parse(Command::Pull, {"x", "f"}, {}).error.find("TOLVANE_URL"), std::string::npos);
  EXPECT_NE(parse(Command::Pull, {"x", "f"}, {{"TOLVANE_URL", ""}}).error.find("TOLVANE_URL"), std::string::npos);
}

TEST(ClientOptions, HelpEndsParsingWhereItStands) {
  EXPECT_TRUE(parse(Command::Push, {"--bogus=1", "--help"}, {}).options.help == false);
  EXPECT_TRUE(parse(Command::Push, {"-h", "--bogus"}, {}).options.help);
  EXPECT_TRUE(parse(Command::Pull, {"x", "--help"}, {}).options.help);
}

TEST(ClientOptions, DigestTextRoundTrips) {
  digest::Sha256Sum sum{};
  for (size_t i = 0; i < sum.size(); ++i) sum[i] = static_cast<uint8_t>(i * 37);
  std::string text = DigestText(sum);
  EXPECT_EQ(text.substr(0, 9), "sha256:00");
  EXPECT_EQ(text.size(), 71u);
  auto back = ParseDigestText(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sum);
  EXPECT_FALSE(ParseDigestText("sha-256:" + text.substr(7)));
  EXPECT_FALSE(ParseDigestText(text + "0"));
}

}  // namespace
}  // namespace tolvane::client
