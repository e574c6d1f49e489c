// The tests' object store as a GoogleTest file sees it: the settings file
// read by tests/support/s3_env.h, and the cluster those settings name (the
// user their keys belong to, found through the cluster's own command).
// tests/objectstore/smoke_test.sh checks the store itself through S3.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/s3_env.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

using nlohmann::json;

std::string writeFile(const TempDir& dir, const std::string& content) {
  std::string path = dir.path() + "/s3.env";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ObjectStoreFixture, ReadsKeyValueLines) {
  struct Case {
    const char* name;
    const char* content;
    S3Env want;
  };
  const Case cases[] = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"no final newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"blank lines and comments skipped", "\n# A=comment\nA=1\n\n", {{"A", "1"}}},
      {"value keeps later '='", "K=a=b==\n", {{"K", "a=b=="}}},
      {"empty value", "K=\n", {{"K", ""}}},
      {"last of a repeated key", "K=1\nK=2\n", {{"K", "2"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(ReadS3Env(writeFile(dir, c.content)), c.want) << c.name;
  }
}

TEST(ObjectStoreFixture, RefusesWhatIsNotKeyValue) {
  for (const char* content : {"A=1\njust words\n", "=value\n"}) {
    TempDir dir;
    std::string path = writeFile(dir, content);
    S3Env got;
    EXPECT_NONFATAL_FAILURE(got = ReadS3Env(path), "is not KEY=VALUE");
    EXPECT_TRUE(got.empty()) << content;
  }
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(ReadS3Env(dir.path() + "/absent"), "cannot read");
}

TEST(ObjectStoreFixture, ServiceSettingsLeaveTheClusterOut) {
  S3Env env = ObjectStoreEnv();
  ASSERT_FALSE(env.empty());
  auto settings = ServiceS3Settings(env);
  EXPECT_EQ(settings, (std::map<std::string, std::string>{
                          {"TOLVANE_S3_ENDPOINT", env["TOLVANE_S3_ENDPOINT"]},
                          {"TOLVANE_S3_REGION", env["TOLVANE_S3_REGION"]},
                          {"AWS_ACCESS_KEY_ID", env["AWS_ACCESS_KEY_ID"]},
                          {"AWS_SECRET_ACCESS_KEY", env["AWS_SECRET_ACCESS_KEY"]}}));
}

// The keys in the settings are those of a user the cluster has.
TEST(ObjectStoreFixture, KeysBelongToTheClustersUser) {
  S3Env env = ObjectStoreEnv();
  ASSERT_FALSE(env.empty());
  auto info = RunClusterCommand(env, "admin", {"user", "info", "--access-key=" + env["AWS_ACCESS_KEY_ID"]});
  ASSERT_TRUE(info.ok) << info.output;
  json user = json::parse(info.output, nullptr, false);
  ASSERT_FALSE(user.is_discarded()) << info.output;
  bool found = false;
  for (const json& key : user.value("keys", json::array())) {
    if (key.value("access_key", "") == env["AWS_ACCESS_KEY_ID"]) {
      found = true;
      EXPECT_EQ(key.value("secret_key", ""), env["AWS_SECRET_ACCESS_KEY"]);
    }
  }
  EXPECT_TRUE(found) << info.output;
}

}  // namespace
}  // namespace tolvane::testing
