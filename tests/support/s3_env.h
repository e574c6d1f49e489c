// The S3 object store the tests run against: what
// tests/objectstore/ceph_cluster.sh wrote for the cluster of this build
// tree (its endpoint, region and keys, and where the cluster's files are),
// read from the file that TOLVANE_TEST_S3_ENV names. The ctest fixture
// objectstore sets that variable for the test files listed in
// objectstore_tests in tests/CMakeLists.txt.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tolvane::testing {

using S3Env = std::map<std::string, std::string>;

// The KEY=VALUE lines of the file at path; blank lines and lines that
// begin with '#' are skipped, and a value is everything after the first
// '='. Fails the test and returns none when the file cannot be read or a
// line is not KEY=VALUE.
S3Env ReadS3Env(const std::string& path);

// ReadS3Env of the file TOLVANE_TEST_S3_ENV names. Fails the test and
// returns none when the variable is unset or the file lacks a key that
// ceph_cluster.sh always writes.
S3Env ObjectStoreEnv();

// The entries of env that the service itself reads (TOLVANE_S3_* and
// AWS_*), for a service's environment; the cluster's own entries are left
// out.
std::map<std::string, std::string> ServiceS3Settings(const S3Env& env);

struct ClusterCommandResult {
  bool ok = false;     // ran and exited 0
  std::string output;  // standard output and standard error together
};

// Runs `ceph_cluster.sh COMMAND DIR ARGS...` on env's cluster, waiting
// for it: "stop-gateway" or "start-gateway" with a gateway's name (a
// gateway of the test's own, so that the other tests keep the main one;
// start-gateway prints its endpoint), "quota" with a bucket and a size
// (or "off"), "admin" with radosgw-admin's arguments.
ClusterCommandResult RunClusterCommand(const S3Env& env, const std::string& command,
                                       const std::vector<std::string>& args);

}  // namespace tolvane::testing
