// The curl command lines the README gives for CI jobs, run as written against
// the executable: what a pipeline step sees on success, on a transient 500
// (retried until it passes), and on 400 and 404 (failed at once, no retry).
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/service.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

// Exactly as in the README's "From CI" section, with $TOLVANE_URL, $ID and
// the file name filled in by the caller.
const char* upload =
    "curl --fail --silent --show-error --retry 5 --retry-delay 2 --retry-connrefused "
    "-X POST -H 'Content-Type: application/gzip' -T \"$FILE\" \"$TOLVANE_URL/artifact?id=$ID\"";
const char* download =
    "curl --fail --silent --show-error --retry 5 --retry-delay 2 --retry-connrefused "
    "-o \"$FILE\" \"$TOLVANE_URL/artifact?id=$ID\"";

struct StepResult {
  int exitCode = -1;
  std::string output;  // standard output and error
};

StepResult runStep(const char* command, const Service& svc, const std::string& id, const std::string& file) {
  // The command is single-quoted for sh -c: its own single quotes close and reopen.
  std::string quoted;
  for (char c : std::string(command)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string line = "TOLVANE_URL='http://127.0.0.1:" + std::to_string(svc.port()) + "' ID='" + id + "' FILE='" +
                     file + "' sh -c '" + quoted + "' 2>&1";
  StepResult r;
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = pclose(p);
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countMsg(const Service& svc, const std::string& msg) {
  size_t n = 0;
  for (const auto& r : svc.LogRecords()) n += r["msg"] == msg;
  return n;
}

class CiCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    svc = Service::Start();
    ASSERT_NE(svc, nullptr);
    in = dir.path() + "/dist.tar.gz";
    std::ofstream(in, std::ios::binary) << std::string("\x1f\x8b\x08\0binary\0\xff artifact", 20);
  }

  TempDir dir;
  std::unique_ptr<Service> svc;
  std::string in;
};

TEST_F(CiCurlTest, UploadInOneJobDownloadInALaterOne) {
  StepResult up = runStep(upload, *svc, "1234-build", in);
  EXPECT_EQ(up.exitCode, 0) << up.output;
  EXPECT_EQ(up.output, "");
  const std::string out = dir.path() + "/later-job.tar.gz";
  StepResult down = runStep(download, *svc, "1234-build", out);
  EXPECT_EQ(down.exitCode, 0) << down.output;
  EXPECT_EQ(readFile(out), readFile(in));
}

TEST_F(CiCurlTest, ATransient500IsRetriedUntilTheUploadLands) {
  // Without its content directory the service answers 500 "failed to store
  // artifact"; it is back before the retry.
  fs::remove_all(svc->ContentDir());
  auto step = std::async(std::launch::async, [&] { return runStep(upload, *svc, "flaky", in); });
  ASSERT_TRUE(svc->WaitForMsg("artifact upload failed", std::chrono::seconds(30)));
  fs::create_directories(svc->ContentDir());
  StepResult up = step.get();
  EXPECT_EQ(up.exitCode, 0) << up.output;
  EXPECT_EQ(readFile(svc->ContentDir() + "/flaky"), readFile(in));
  EXPECT_GE(countMsg(*svc, "artifact upload failed"), 1u);
}

TEST_F(CiCurlTest, ClientErrorsFailTheStepAtOnce) {
  struct Case {
    const char* command;
    std::string id;
    std::string record;  // the one log record the single attempt leaves
    std::string answer;
  } cases[] = {
      {download, "never-uploaded", "artifact download rejected: not found", "404"},
      {download, "bad.id", "artifact download rejected: invalid id", "400"},
      {upload, "bad.id", "artifact upload rejected: invalid id", "400"},
  };
  for (const auto& c : cases) {
    const size_t before = countMsg(*svc, c.record);
    StepResult r = runStep(c.command, *svc, c.id, c.command == upload ? in : dir.path() + "/out");
    // curl's exit status for an HTTP error answer under --fail.
    EXPECT_EQ(r.exitCode, 22) << r.output;
    EXPECT_NE(r.output.find("error: " + c.answer), std::string::npos) << r.output;
    // The record may trail the answer a little; a retry would have come
    // before curl exited.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (countMsg(*svc, c.record) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(countMsg(*svc, c.record), before + 1) << c.id << ": not answered once";
  }
}

}  // namespace
}  // namespace tolvane::testing
