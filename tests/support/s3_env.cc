/*
 * Reads the KEY=VALUE file the object-store fixture writes and checks that every key in
 * requiredKeys has a value. It also picks out the entries meant for the service and runs the
 * cluster script through sh with each word quoted. Failures are reported through gtest and leave
 * an empty map, which callers treat as no store.
 */
#include "tests/support/s3_env.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tolvane::testing {

namespace {

// What ceph_cluster.sh writes in every s3.env.
const char* const requiredKeys[] = {
    "TOLVANE_S3_ENDPOINT", "TOLVANE_S3_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
    "CEPH_CONF", "CEPH_CLUSTER_SCRIPT", "CEPH_CLUSTER_DIR", "TOLVANE_S3_LIFECYCLE_DAY_SECONDS"};

// When s is shorter than prefix the compared lengths differ, so there is no match.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// One word for sh, whatever it holds.
std::string shellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Ends the quote, writes an escaped quote and reopens the quote: it's becomes 'it'\''s',
      // which sh reads back as one word.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

S3Env ReadS3Env(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  S3Env env;
  std::string line;
  for (int number = 1; std::getline(in, line); number++) {
    // Blank and comment lines still advance number, so a reported line number matches the file.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // eq == 0 means the key is empty.
    if (eq == std::string::npos || eq == 0) {
      ADD_FAILURE() << path << ":" << number << " is not KEY=VALUE: " << line;
      return {};
    }
    // A repeated key keeps its last value. A value may itself contain '='.
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

S3Env ObjectStoreEnv() {
  const char* path = getenv("TOLVANE_TEST_S3_ENV");
  if (path == nullptr || *path == '\0') {
    ADD_FAILURE() << "TOLVANE_TEST_S3_ENV is not set: the test needs the ctest fixture objectstore "
                     "(its executable in objectstore_tests in tests/CMakeLists.txt)";
    return {};
  }
  S3Env env = ReadS3Env(path);
  if (env.empty()) return {};
  for (const char* key : requiredKeys) {
    if (env.count(key) == 0 || env.at(key).empty()) {
      ADD_FAILURE() << path << " has no " << key;
      return {};
    }
  }
  return env;
}

std::map<std::string, std::string> ServiceS3Settings(const S3Env& env) {
  std::map<std::string, std::string> settings;
  for (const auto& [key, value] : env) {
    // TOLVANE_S3_LIFECYCLE_DAY_SECONDS shares the service's prefix but belongs to the cluster, so
    // it is left out by name.
    if ((startsWith(key, "TOLVANE_S3_") && key != "TOLVANE_S3_LIFECYCLE_DAY_SECONDS") ||
        startsWith(key, "AWS_")) {
      settings[key] = value;
    }
  }
  return settings;
}

ClusterCommandResult RunClusterCommand(const S3Env& env, const std::string& command,
                                       const std::vector<std::string>& args) {
  ClusterCommandResult result;
  auto script = env.find("CEPH_CLUSTER_SCRIPT");
  auto dir = env.find("CEPH_CLUSTER_DIR");
  if (script == env.end() || dir == env.end()) {
    result.output = "no CEPH_CLUSTER_SCRIPT or CEPH_CLUSTER_DIR in the object store's settings";
    return result;
  }
  std::string line = shellQuoted(script->second) + " " + shellQuoted(command) + " " +
                     shellQuoted(dir->second);
  for (const std::string& arg : args) line += " " + shellQuoted(arg);
  // Sends standard error into the same pipe, so output carries both streams.
  line += " 2>&1";
  FILE* out = popen(line.c_str(), "r");
  if (out == nullptr) {
    result.output = "cannot run " + line;
    return result;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) result.output.append(buf, n);
  int status = pclose(out);
  // pclose returns the wait status. A value of -1, a signal or a non-zero code all count as
  // failure.
  result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace tolvane::testing
