// An artifact whose file cannot be opened (no descriptors left, ...) is not
// a missing one: the store says why, the download answers a server error
// that clients retry instead of a 404, and an upload over it counts as an
// overwrite. A file that is really gone is still a 404.
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/log/logger.h"
#include "service/server.h"
#include "service/store.h"
#include "service/store_seams.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using nlohmann::ordered_json;
using testing::MakeTestRequest;
using testing::ResponseRecorder;
using testing::StringReader;

// Fails every Open with openErrno while it is not 0.
class failingOpen : public StoreFileSystemWrapper {
 public:
  Error Open(const std::string& path, io::File& file) override {
    if (openErrno != 0) return MakePathError("open", path, openErrno);
    return StoreFileSystemWrapper::Open(path, file);
  }
  int openErrno = 0;
};

class ArtifactOpenFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetDefault(&logger);
    StoreSeams seams;
    seams.fs = fs;
    store = NewStoreWithSeams(dir.path(), std::chrono::minutes(15), seams);
    server = NewArtifactServer(*store);
    StringReader body("content");
    ASSERT_TRUE(store->Put("a", body, "text/plain").err.ok());
  }
  void TearDown() override { log::SetDefault(nullptr); }

  ResponseRecorder download(const std::string& id) {
    http::Request r = MakeTestRequest("GET", "/artifact");
    ResponseRecorder w;
    server->GetArtifact(w, r, api::GetArtifactParams{id});
    return w;
  }

  int upload(const std::string& id) {
    StringReader body("new");
    http::Request r = MakeTestRequest("POST", "/artifact", &body);
    ResponseRecorder w;
    server->UploadArtifact(w, r, api::UploadArtifactParams{id});
    return w.status();
  }

  ordered_json onlyRecord() {
    EXPECT_EQ(lines.size(), 1u);
    ordered_json rec = lines.empty() ? ordered_json::object() : ordered_json::parse(lines.back());
    lines.clear();
    return rec;
  }

  testing::TempDir dir;
  std::vector<std::string> lines;
  log::Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
  std::shared_ptr<failingOpen> fs = std::make_shared<failingOpen>();
  std::unique_ptr<Store> store;
  std::unique_ptr<api::ServerInterface> server;
};

TEST_F(ArtifactOpenFailureTest, StoreTellsAFailedOpenFromAMissingFile) {
  const std::string file = dir.path() + "/a";
  fs->openErrno = EMFILE;
  Store::GetResult got = store->Get("a");
  EXPECT_FALSE(got.found);
  EXPECT_FALSE(got.file.valid());
  EXPECT_EQ(ErrnoOf(got.err), EMFILE);
  EXPECT_EQ(got.err.Text(), "open " + file + ": too many open files");

  // Gone from under the entry, or never there: missing, with no error.
  fs->openErrno = ENOENT;
  EXPECT_TRUE(store->Get("a").err.ok());
  fs->openErrno = 0;
  EXPECT_TRUE(store->Get("never").err.ok());
  EXPECT_FALSE(store->Get("never").found);

  Store::GetResult again = store->Get("a");
  EXPECT_TRUE(again.found);
  EXPECT_TRUE(again.err.ok());
  EXPECT_EQ(again.contentType, "text/plain");
}

TEST_F(ArtifactOpenFailureTest, DownloadAnswersServerErrorWithTheCause) {
  struct Case {
    int openErrno;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{EMFILE, "too many open files"}, {ENFILE, "too many open files in system"},
                                         {EACCES, "permission denied"}}) {
    SCOPED_TRACE(c.reason);
    fs->openErrno = c.openErrno;
    ResponseRecorder w = download("a");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, "failed to open artifact\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    ordered_json rec = onlyRecord();
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["msg"], "artifact download failed");
    EXPECT_EQ(rec["id"], "a");
    EXPECT_EQ(rec["error"], "open " + dir.path() + "/a: " + c.reason);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "id", "error"}));
  }

  // A file that is gone is a missing artifact, as before.
  fs->openErrno = ENOENT;
  ResponseRecorder gone = download("a");
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body, "artifact not found\n");
  EXPECT_EQ(onlyRecord()["msg"], "artifact download rejected: not found");
}

TEST_F(ArtifactOpenFailureTest, UploadCountsAnUnopenedArtifactAsPresent) {
  fs->openErrno = EMFILE;
  EXPECT_EQ(upload("a"), 200);
  ordered_json rec = onlyRecord();
  EXPECT_EQ(rec["msg"], "artifact uploaded");
  EXPECT_EQ(rec["overwrite"], true);

  EXPECT_EQ(upload("fresh"), 201);
  EXPECT_EQ(onlyRecord()["overwrite"], false);
}

}  // namespace
}  // namespace tolvane
