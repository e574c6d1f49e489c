// Artifacts kept across restarts, through the executable: what an
// acknowledged upload leaves survives SIGKILL and comes back byte-exact with
// its type and digest, what cannot be adopted is removed with one record,
// adopted artifacts expire when their time from the upload is up, the
// default start still empties the directory, and a file system without user
// extended attributes refuses the setting.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/digest/sha256.h"
#include "service/kept_attributes.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using WallTime = std::chrono::system_clock::time_point;

const std::string askDigest = "Want-Repr-Digest: sha-256=1\r\n";

std::map<std::string, std::string> keeping(const std::string& dataDir) {
  return {{"TOLVANE_DIR", dataDir}, {"TOLVANE_KEEP_ARTIFACTS", "1"}};
}

Response upload(int port, const std::string& id, const std::string& type, const std::string& body) {
  return Roundtrip(port, MakeRequest("POST", "/artifact?id=" + id, "Content-Type: " + type + "\r\n" + askDigest, body, true));
}

Response download(int port, const std::string& id) {
  return Roundtrip(port, MakeRequest("GET", "/artifact?id=" + id, askDigest));
}

// A file as an earlier run left it, its attributes dated uploaded.
void writeKept(const std::string& path, const std::string& data, const std::string& type, WallTime uploaded) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  Result<digest::Sha256Sum> sum = digest::Sha256Of(data);
  ASSERT_FALSE(WriteKeptAttributes(fd, path, {type, sum.value, uploaded}));
  ::close(fd);
}

void writePlain(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

std::optional<json> startRecord(const Service& svc) {
  return svc.WaitForMsg("tolvane listening");
}

class KeptArtifactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(content().c_str(), 0755), 0);
    if (Error err = ProbeUserAttributes(content())) {
      GTEST_SKIP() << "the temporary directory keeps no user extended attributes: " << err.Text();
    }
  }
  std::string content() const { return data.path() + "/content"; }

  TempDir data;
};

TEST_F(KeptArtifactsTest, AcknowledgedUploadsSurviveSigkill) {
  struct artifact {
    std::string id, type, body, digest;
  };
  std::vector<artifact> table = {
      {"empty", "application/octet-stream", ""},
      {"one-byte", "text/plain", "x"},
      {"large", "application/x-tar", Content(29).Bytes(64 << 20)},
      {"odd-type", "text/x-\xc3\xa9t\xc3\xa9; q=\"a b\"; charset=utf-8", "accented"},
      {"params", "multipart/mixed; boundary=\"--==x\"", "parts"},
  };
  for (size_t n = 1; n <= 128; ++n) {
    table.push_back({std::string(n, "a@_-Z9"[n % 6]), "n/" + std::to_string(n), Content(n).Bytes(n)});
  }
  {
    auto svc = Service::Start({.env = keeping(data.path())});
    ASSERT_TRUE(svc);
    std::optional<json> started = startRecord(*svc);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["kept_artifacts"], 0);
    for (artifact& a : table) {
      Response r = upload(svc->port(), a.id, a.type, a.body);
      ASSERT_EQ(r.status, 201) << a.id;
      a.digest = r.Header("Repr-Digest");
      ASSERT_FALSE(a.digest.empty());
    }
    svc->Signal(SIGKILL);
    ExitStatus st = svc->Wait();
    ASSERT_TRUE(st.signaled);
  }
  auto svc = Service::Start({.env = keeping(data.path())});
  ASSERT_TRUE(svc);
  std::optional<json> started = startRecord(*svc);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["kept_artifacts"], table.size());
  for (const artifact& a : table) {
    Response r = download(svc->port(), a.id);
    ASSERT_EQ(r.status, 200) << a.id;
    EXPECT_TRUE(r.body == a.body) << a.id << ": " << r.body.size() << " bytes, want " << a.body.size();
    EXPECT_EQ(r.Header("Content-Type"), a.type) << a.id;
    EXPECT_EQ(r.Header("Repr-Digest"), a.digest) << a.id;
  }
  for (const json& rec : svc->LogRecords()) EXPECT_NE(rec["msg"], "artifact discarded at start") << rec.dump();
}

TEST_F(KeptArtifactsTest, StartRemovesWhatCannotBeAdoptedWithOneRecordEach) {
  const WallTime now = std::chrono::system_clock::now();
  writeKept(content() + "/fresh", "kept", "text/plain", now - 1min);
  writeKept(content() + "/expired", "old", "text/plain", now - 16min);
  writePlain(content() + "/bare", "no attributes");
  writePlain(content() + "/fresh.tmp-42", "an upload cut off");
  writePlain(content() + "/other.tmp-4294967295", "another");
  writePlain(content() + "/stray.txt", "not an artifact");
  auto svc = Service::Start({.env = keeping(data.path())});
  ASSERT_TRUE(svc);
  std::optional<json> started = startRecord(*svc);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["kept_artifacts"], 1);

  std::map<std::string, std::string> discarded;
  std::vector<json> records = svc->LogRecords();
  size_t startAt = 0;
  while (startAt < records.size() && records[startAt]["msg"] != "tolvane listening") ++startAt;
  for (size_t i = 0; i < records.size(); ++i) {
    const json& rec = records[i];
    if (rec["msg"] != "artifact discarded at start") continue;
    EXPECT_EQ(rec["level"], "WARN");
    // Exactly these keys, in this order.
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"time", "level", "msg", "id", "reason"}));
    EXPECT_TRUE(discarded.emplace(rec["id"], rec["reason"]).second) << "one record per file: " << rec.dump();
    EXPECT_LT(i, startAt) << "before the start-up record";
  }
  EXPECT_EQ(discarded, (std::map<std::string, std::string>{
                           {"expired", "expired"}, {"bare", "no attributes"}, {"stray.txt", "not an artifact id"}}));
  EXPECT_EQ(ListDir(content()), std::vector<std::string>{"fresh"});
  Response r = download(svc->port(), "fresh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "kept");
  EXPECT_EQ(download(svc->port(), "expired").status, 404);
}

TEST_F(KeptArtifactsTest, AdoptedArtifactExpiresWhenItsFifteenMinutesFromTheUploadAreUp) {
  // Uploaded long enough ago that three seconds of its life are left.
  const WallTime uploaded = std::chrono::system_clock::now() - 15min + 3s;
  writeKept(content() + "/short", "soon gone", "text/plain", uploaded);
  writeKept(content() + "/long", "stays", "text/plain", std::chrono::system_clock::now());
  auto svc = Service::Start({.env = keeping(data.path())});
  ASSERT_TRUE(svc);
  ASSERT_TRUE(startRecord(*svc));
  const auto give = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  while ((status = download(svc->port(), "short").status) == 200 && std::chrono::steady_clock::now() < give) {
    std::this_thread::sleep_for(50ms);
  }
  const WallTime gone = std::chrono::system_clock::now();
  ASSERT_EQ(status, 404) << "still there 20 s after its time";
  EXPECT_GE(gone, uploaded + 15min) << "gone before its time";
  EXPECT_EQ(download(svc->port(), "long").status, 200);
  // Its expiry removes the file too.
  while (ListDir(content()).size() > 1 && std::chrono::steady_clock::now() < give) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ListDir(content()), std::vector<std::string>{"long"});
}

TEST_F(KeptArtifactsTest, DefaultStartStillEmptiesTheDirectory) {
  writeKept(content() + "/kept", "kept", "text/plain", std::chrono::system_clock::now());
  writePlain(content() + "/plain", "x");
  auto svc = Service::Start({.env = {{"TOLVANE_DIR", data.path()}}});
  ASSERT_TRUE(svc);
  std::optional<json> started = startRecord(*svc);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->contains("kept_artifacts"));
  EXPECT_EQ(ListDir(content()), std::vector<std::string>{});
  EXPECT_EQ(download(svc->port(), "kept").status, 404);
}

// ramfs keeps no user extended attributes; it is mounted in a mount
// namespace of the child's own (and a user namespace, so that no root is
// needed), where the service then starts.
TEST(KeptArtifactsRefusedTest, FileSystemWithoutUserAttributesRefusesTheSetting) {
  TempDir data;
  const std::string mountAt = data.path() + "/ramfs";
  ASSERT_EQ(::mkdir(mountAt.c_str(), 0755), 0);
  const std::string unshare = "/usr/bin/unshare";
  RunResult probe = RunProgram(unshare, {unshare, "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                                         "mount -t ramfs none \"$0\"", mountAt},
                               {});
  if (!probe.status.exited || probe.status.code != 0) {
    GTEST_SKIP() << "cannot mount a ramfs in a user and mount namespace here (" << probe.err
                 << "): the refusal of a file system without user extended attributes is not tested";
  }
  RunResult r = RunProgram(unshare,
                           {unshare, "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                            "mount -t ramfs none \"$0\" && exec \"$1\" serve", mountAt, TOLVANE_BINARY},
                           {{"TOLVANE_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
                            {"TOLVANE_DIR", mountAt},
                            {"TOLVANE_KEEP_ARTIFACTS", "1"}});
  ASSERT_TRUE(r.status.exited) << r.err;
  EXPECT_EQ(r.status.code, 1) << r.err;
  std::vector<json> records;
  size_t from = 0;
  for (size_t nl; (nl = r.err.find('\n', from)) != std::string::npos; from = nl + 1) {
    records.push_back(json::parse(r.err.substr(from, nl - from)));
  }
  ASSERT_EQ(records.size(), 1u) << r.err;
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["msg"], "invalid setting");
  EXPECT_EQ(records[0]["name"], "TOLVANE_KEEP_ARTIFACTS");
  EXPECT_NE(records[0]["error"].get<std::string>().find("extended attributes"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tolvane::testing
