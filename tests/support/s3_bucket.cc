/*
 * Builds S3 client settings from the test store's entries and gives each test a bucket of its own.
 * The bucket gets a random name and is created before the test body runs.
 */
#include "tests/support/s3_bucket.h"

#include <gtest/gtest.h>

#include <random>

namespace tolvane::testing {

s3::Config S3ConfigOf(const S3Env& env, const std::string& bucket) {
  s3::Config config;
  auto get = [&env](const char* key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  config.endpoint = s3::ParseEndpoint(get("TOLVANE_S3_ENDPOINT")).value;
  config.bucket = bucket;
  config.region = get("TOLVANE_S3_REGION");
  config.credentials = {get("AWS_ACCESS_KEY_ID"), get("AWS_SECRET_ACCESS_KEY"), ""};
  return config;
}

std::string FreshBucketName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = "t-";
  uint64_t n = random();
  // Sixteen nibbles of one 64-bit draw, lowest first, give a name of "t-" plus 16 hex digits.
  for (int i = 0; i < 16; ++i, n >>= 4) name += hex[n & 15];
  return name;
}

TestBucket NewTestBucket(const S3Env& env, s3::Observer* observer) {
  TestBucket b;
  b.name = FreshBucketName();
  s3::Config config = S3ConfigOf(env, b.name);
  config.observer = observer;
  b.client = std::make_unique<s3::Client>(config);
  if (Error err = b.client->CreateBucket()) {
    ADD_FAILURE() << "cannot make bucket " << b.name << ": " << err.Text();
    // A null client is what BucketTest::SetUp checks to stop the test.
    b.client.reset();
  }
  return b;
}

void BucketTest::SetUp() {
  env = ObjectStoreEnv();
  ASSERT_FALSE(env.empty());
  bucket = NewTestBucket(env);
  ASSERT_TRUE(bucket.client);
}

}  // namespace tolvane::testing
