// The operator's settings: what a byte limit accepts, and which setting a
// refusal names.
#include "service/settings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Only plain decimal digits are accepted, leading zeros allowed, for values from 1 to INT64_MAX.
// Zero in any spelling, one past INT64_MAX, signs, blanks, suffixes, exponents, hex and the empty
// string are refused. got is checked only on success, so what a refusal leaves there is not
// pinned.
TEST(SettingsTest, ByteLimitValues) {
  struct {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1", true, 1},
      {"0001024", true, 1024},
      {"9223372036854775807", true, INT64_MAX},
      {"0", false, 0},
      {"000", false, 0},
      {"9223372036854775808", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5k", false, 0},
      {"1e6", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = -1;
    EXPECT_EQ(ParseByteLimit(c.value, got), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
}

// Names missing from env look up as nullptr, like unset variables. Unset and empty values both
// leave every setting off: an empty address and limits of 0. With two bad limits, the refusal
// names TOLVANE_MAX_ARTIFACT_BYTES and quotes its value "ten". A 0 store limit on its own is
// refused under its own name.
TEST(SettingsTest, ReadsInOrderAndNamesTheFirstRefusal) {
  std::map<std::string, std::string> env;
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  SettingsResult none = ReadSettings(lookup);
  EXPECT_FALSE(none.failure.err);
  EXPECT_EQ(none.value.adminAddr, "");
  EXPECT_EQ(none.value.maxArtifactBytes, 0);
  EXPECT_EQ(none.value.maxStoreBytes, 0);

  env = {{"TOLVANE_ADMIN_ADDR", ""}, {"TOLVANE_MAX_ARTIFACT_BYTES", ""}, {"TOLVANE_MAX_STORE_BYTES", ""}};
  EXPECT_FALSE(ReadSettings(lookup).failure.err) << "empty means off";

  env = {{"TOLVANE_ADMIN_ADDR", "127.0.0.1:9"}, {"TOLVANE_MAX_ARTIFACT_BYTES", "10"}, {"TOLVANE_MAX_STORE_BYTES", "20"}};
  SettingsResult all = ReadSettings(lookup);
  EXPECT_FALSE(all.failure.err);
  EXPECT_EQ(all.value.adminAddr, "127.0.0.1:9");
  EXPECT_EQ(all.value.maxArtifactBytes, 10);
  EXPECT_EQ(all.value.maxStoreBytes, 20);

  env = {{"TOLVANE_MAX_ARTIFACT_BYTES", "ten"}, {"TOLVANE_MAX_STORE_BYTES", "0"}};
  SettingsResult both = ReadSettings(lookup);
  EXPECT_EQ(both.failure.name, "TOLVANE_MAX_ARTIFACT_BYTES");
  EXPECT_NE(both.failure.err.Text().find("\"ten\""), std::string::npos) << both.failure.err.Text();

  env = {{"TOLVANE_MAX_STORE_BYTES", "0"}};
  EXPECT_EQ(ReadSettings(lookup).failure.name, "TOLVANE_MAX_STORE_BYTES");
}

// Only the exact string "1" turns keeping on, while unset or empty leaves it off. Anything else,
// "0" included, is refused by name with the value in quotes, and keepArtifacts still reads false.
TEST(SettingsTest, KeepArtifactsIsOneOrOff) {
  struct {
    const char* value;  // nullptr: unset
    bool ok;
    bool keep;
  } cases[] = {
      {nullptr, true, false}, {"", true, false},     {"1", true, true},      {"0", false, false},
      {"true", false, false}, {"yes", false, false}, {" 1", false, false},  {"1 ", false, false},
      {"01", false, false},   {"11", false, false},
  };
  for (const auto& c : cases) {
    // Captures the current row by reference, so each turn answers with that row's value for this
    // one name and nullptr for every other.
    auto lookup = [&](const char* name) -> const char* {
      return std::string(name) == "TOLVANE_KEEP_ARTIFACTS" ? c.value : nullptr;
    };
    SettingsResult r = ReadSettings(lookup);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(!r.failure.err, c.ok) << shown;
    EXPECT_EQ(r.value.keepArtifacts, c.keep) << shown;
    if (!c.ok) {
      EXPECT_EQ(r.failure.name, "TOLVANE_KEEP_ARTIFACTS") << shown;
      EXPECT_NE(r.failure.err.Text().find(std::string("\"") + c.value + "\""), std::string::npos) << shown;
    }
  }
}

// Starts from a complete configuration and changes one variable per row. No error text may contain
// the secret key's value, whether the row is accepted or refused. Accepted rows must have
// objectStore() true, region us-east-1 since none is given, and the secret key kept.
TEST(SettingsTest, ObjectStoreSettings) {
  const std::map<std::string, std::string> good = {{"TOLVANE_S3_ENDPOINT", "http://127.0.0.1:7480"},
                                                   {"TOLVANE_S3_BUCKET", "artifacts"},
                                                   {"AWS_ACCESS_KEY_ID", "key"},
                                                   {"AWS_SECRET_ACCESS_KEY", "s3cr3t-value"}};
  const struct {
    const char* name;
    std::map<std::string, std::string> change;
    std::string refused;  // the setting named, empty when accepted
  } cases[] = {
      {"both needed, with credentials", {}, ""},
      {"no bucket", {{"TOLVANE_S3_BUCKET", ""}}, "TOLVANE_S3_BUCKET"},
      {"no endpoint", {{"TOLVANE_S3_ENDPOINT", ""}}, "TOLVANE_S3_ENDPOINT"},
      {"endpoint without a port", {{"TOLVANE_S3_ENDPOINT", "http://store"}}, "TOLVANE_S3_ENDPOINT"},
      {"endpoint with a path", {{"TOLVANE_S3_ENDPOINT", "http://store:80/artifacts"}}, "TOLVANE_S3_ENDPOINT"},
      {"bucket with a slash", {{"TOLVANE_S3_BUCKET", "a/b"}}, "TOLVANE_S3_BUCKET"},
      {"region with a blank", {{"TOLVANE_S3_REGION", "us east"}}, "TOLVANE_S3_REGION"},
      {"prefix with a line feed", {{"TOLVANE_S3_PREFIX", "a\nb"}}, "TOLVANE_S3_PREFIX"},
      {"store limit beside the bucket", {{"TOLVANE_MAX_STORE_BYTES", "100"}}, "TOLVANE_MAX_STORE_BYTES"},
      {"kept artifacts beside the bucket", {{"TOLVANE_KEEP_ARTIFACTS", "1"}}, "TOLVANE_KEEP_ARTIFACTS"},
      {"no key", {{"AWS_ACCESS_KEY_ID", ""}}, "AWS_ACCESS_KEY_ID"},
      {"no secret", {{"AWS_SECRET_ACCESS_KEY", ""}}, "AWS_SECRET_ACCESS_KEY"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env = good;
    for (const auto& [k, v] : c.change) env[k] = v;
    auto lookup = [&](const char* name) -> const char* {
      auto it = env.find(name);
      // An empty value reads as unset here, so rows remove a required setting by setting it to "".
      return it == env.end() || it->second.empty() ? nullptr : it->second.c_str();
    };
    SettingsResult r = ReadSettings(lookup);
    EXPECT_EQ(r.failure.name, c.refused) << c.name;
    EXPECT_EQ(r.failure.err.Text().find("s3cr3t"), std::string::npos) << c.name;
    if (c.refused.empty()) {
      EXPECT_TRUE(r.value.objectStore()) << c.name;
      EXPECT_EQ(r.value.s3Region, "us-east-1");
      EXPECT_EQ(r.value.s3SecretAccessKey, "s3cr3t-value");
    }
  }
  // Without the endpoint and the bucket the object store is off, whatever
  // credentials the environment holds for other programs.
  std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", "key"}, {"TOLVANE_MAX_STORE_BYTES", "100"}};
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  SettingsResult off = ReadSettings(lookup);
  EXPECT_FALSE(off.failure.err);
  EXPECT_FALSE(off.value.objectStore());
  // The store limit is accepted while the object store is off; the row above refuses it beside a
  // bucket.
  EXPECT_EQ(off.value.maxStoreBytes, 100);
  env["TOLVANE_S3_PREFIX"] = "p/";
  // A prefix without an endpoint or bucket is refused by name, not ignored.
  EXPECT_EQ(ReadSettings(lookup).failure.name, "TOLVANE_S3_PREFIX");
}

}  // namespace
}  // namespace tolvane
