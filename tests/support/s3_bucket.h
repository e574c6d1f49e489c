// A bucket of a test's own on the tests' object store (s3_env.h), so that
// tests running at once never see each other's objects or rules.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/s3/client.h"
#include "tests/support/s3_env.h"

namespace tolvane::testing {

// The client settings for bucket on env's store.
s3::Config S3ConfigOf(const S3Env& env, const std::string& bucket);

// A name no other test uses: "t-" and random hex.
std::string FreshBucketName();

struct TestBucket {
  std::string name;
  std::unique_ptr<s3::Client> client;
};
// Makes a fresh bucket on env's store and a client of it; fails the test
// (client null) when the store refuses.
TestBucket NewTestBucket(const S3Env& env, s3::Observer* observer = nullptr);

// A test with the tests' object store and a fresh bucket on it, made
// before each test (which fails when either is missing).
class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override;
  S3Env env;
  TestBucket bucket;
};

}  // namespace tolvane::testing
