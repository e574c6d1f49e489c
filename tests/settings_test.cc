// The operator's settings: what a byte limit accepts, and which setting a
// refusal names.
#include "settings.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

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

}  // namespace
}  // namespace tolvane
