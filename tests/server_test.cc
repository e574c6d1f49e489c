// The artifact endpoints over an in-memory store: the id check, every
// outcome's status, body and single log record (level, message, attributes
// in order and typed), the content type round trip, and that every file the
// store hands out is closed again.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/log/logger.h"
#include "service/server.h"
#include "service/store.h"
#include "tests/support/response_recorder.h"

namespace tolvane {
namespace {

using nlohmann::ordered_json;
using testing::MakeTestRequest;
using testing::ResponseRecorder;
using testing::StringReader;

// Keeps artifacts in memory and hands them out as memory-backed files, so
// tests can inject failures and see which descriptors were left open.
class FakeStore : public Store {
 public:
  using Store::Put;
  // Drains the whole body in 4096-byte reads before looking at putError, so an injected failure
  // still follows a full read. Every expected digest must equal the SHA-256 of the data, and any
  // mismatch returns ErrDigestMismatch and stores nothing. Only then does the entry replace an
  // earlier one under the id; the size and digest are returned.
  PutResult Put(const std::string& id, io::Reader& body, const std::string& contentType,
                std::span<const digest::Sha256Sum> expected) override {
    ++puts;
    std::string data;
    char buf[4096];
    for (;;) {
      io::ReadResult got = body.Read(buf, sizeof buf);
      data.append(buf, got.value);
      // A read can return bytes together with an error. The bytes are appended first, but the
      // error still abandons the put with size 0.
      if (got.err) return {0, got.err};
      // A zero-byte read without an error marks the end of the body.
      if (got.value == 0) break;
    }
    if (putError) return {0, putError};
    Result<digest::Sha256Sum> sum = digest::Sha256Of(data);
    if (sum.err) return {0, sum.err};
    for (const digest::Sha256Sum& want : expected) {
      if (want != sum.value) return {0, ErrDigestMismatch};
    }
    entries[id] = {data, contentType, sum.value};
    return {static_cast<int64_t>(data.size()), Error(), sum.value};
  }

  // Each successful lookup gets a fresh memfd filled with the content, and its descriptor is
  // recorded in opened for TearDown to check. An unknown id returns a default GetResult, which
  // UnknownIdIsNotFound expects the server to answer with 404.
  GetResult Get(const std::string& id) override {
    ++gets;
    auto it = entries.find(id);
    if (it == entries.end()) return {};
    int fd = memfd_create("artifact", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::string& content = it->second.content;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // write leaves the offset at the end; without this rewind the download would read nothing.
    lseek(fd, 0, SEEK_SET);
    opened.push_back(fd);
    GetResult result;
    result.file = io::File(fd);
    result.contentType = it->second.contentType;
    result.digest = it->second.digest;
    result.size = static_cast<int64_t>(content.size());
    result.found = true;
    return result;
  }

  struct Entry {
    std::string content;
    std::string contentType;
    digest::Sha256Sum digest{};
  };
  // Keyed by id, so a second Put under the same id replaces the entry; this is how the last upload
  // wins.
  std::map<std::string, Entry> entries;
  // When set, Put fails with this error after reading the body, before hashing or storing.
  Error putError;
  // Every descriptor handed out by Get, in order, so TearDown can check each was closed.
  std::vector<int> opened;
  // Call counts that let tests prove invalid ids never reach the store.
  int puts = 0;
  int gets = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each log line is appended to lines, and the logger becomes the default so the server's
    // records are captured. TearDown resets the default to nullptr before this logger is destroyed
    // with the fixture.
    logger = std::make_unique<log::Logger>([this](std::string_view line) { lines.emplace_back(line); });
    log::SetDefault(logger.get());
  }
  void TearDown() override {
    log::SetDefault(nullptr);
    // fcntl(F_GETFD) returns -1 only for a descriptor that is not open. Any memfd still open means
    // a download path kept its file.
    for (int fd : store.opened) {
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " left open";
    }
  }

  struct Answer {
    int status;
    std::string body;
    http::Header header;  // as sent with the status
    size_t consumed;      // request body bytes read
  };

  // Sends one Content-Type header per list entry, so tests can send none, an empty one, or
  // several. The reader's consumed count shows whether the server read the body at all.
  Answer upload(const std::string& id, const std::string& body, const std::vector<std::string>& contentTypes = {}) {
    StringReader reader(body);
    http::Request r = MakeTestRequest("POST", "/artifact", &reader);
    for (const std::string& ct : contentTypes) r.header.Add("Content-Type", ct);
    ResponseRecorder w;
    server->UploadArtifact(w, r, api::UploadArtifactParams{id});
    return {w.status(), w.body, w.SentHeader(), reader.consumed()};
  }

  // failWrites makes the recorder's body writes fail for the broken-pipe case. consumed is
  // reported as 0 since a GET carries no body here.
  Answer download(const std::string& id, const std::string& method = "GET", bool failWrites = false) {
    http::Request r = MakeTestRequest(method, "/artifact");
    ResponseRecorder w;
    w.failWrites = failWrites;
    server->GetArtifact(w, r, api::GetArtifactParams{id});
    return {w.status(), w.body, w.SentHeader(), 0};
  }

  // The records written since the last call, parsed with their key order.
  std::vector<ordered_json> takeRecords() {
    std::vector<ordered_json> out;
    for (const std::string& line : lines) {
      // Each record must be one JSON object on its own line feed-terminated line.
      EXPECT_EQ(line.back(), '\n');
      out.push_back(ordered_json::parse(line));
    }
    // Clearing makes each call see only records logged since the previous one, which is what lets
    // expectOneRecord demand exactly one.
    lines.clear();
    return out;
  }

  // JSON number kinds (signed or unsigned) count as one: an integer.
  static std::string kind(const ordered_json& v) {
    // nlohmann parses a non-negative number as unsigned, while the expected {"size_bytes", 3}
    // holds a signed int. Folding both into "integer" lets the kind check pass for equal numbers
    // yet still fail for a size logged as the string "7".
    if (v.is_number_integer()) return "integer";
    return v.type_name();
  }

  // Exactly one record since the last call, with this level, message and
  // these attributes in this order (values typed as given).
  void expectOneRecord(const std::string& level, const std::string& msg, const ordered_json& attrs) {
    // Keys must be exactly time, level and msg, then the given attributes in the given order, with
    // nothing extra. Each attribute is then compared by value and by JSON kind.
    std::vector<ordered_json> records = takeRecords();
    ASSERT_EQ(records.size(), 1u);
    const ordered_json& rec = records[0];
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = {"time", "level", "msg"};
    for (auto it = attrs.begin(); it != attrs.end(); ++it) want.push_back(it.key());
    EXPECT_EQ(keys, want);
    EXPECT_EQ(rec["level"], level);
    EXPECT_EQ(rec["msg"], msg);
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
      EXPECT_EQ(rec[it.key()], it.value()) << it.key();
      EXPECT_EQ(kind(rec[it.key()]), kind(it.value())) << it.key();
    }
  }

  std::vector<std::string> lines;
  std::unique_ptr<log::Logger> logger;
  FakeStore store;
  // Initialized after store because members initialize in declaration order, so the server is
  // given a fully constructed FakeStore.
  std::unique_ptr<api::ServerInterface> server = NewArtifactServer(store);
};

struct IdCase {
  std::string name;
  std::string id;
  bool valid;
};

// Shared by the id check and both operation tests. A valid id is 1 to 128 bytes of ASCII letters,
// digits, underscore, at sign or dash, and the whole value must match. So a line feed at either
// end, an embedded NUL, UTF-8 letters and a 1 MiB id are all refused.
const std::vector<IdCase>& idCases() {
  static const std::vector<IdCase> cases = {
      {"128 characters", std::string(128, 'a'), true},
      {"129 characters", std::string(129, 'a'), false},
      {"very long", std::string(1 << 20, 'a'), false},
      {"empty", "", false},
      {"dash", "-", true},
      {"at sign", "@", true},
      {"underscore", "_", true},
      {"one letter", "A", true},
      {"mixed", "A-b_c@1", true},
      {"every class", "azAZ09_@-", true},
      {"dot", "a.b", false},
      {"dot dot", "..", false},
      {"slash", "a/b", false},
      {"blank", "a b", false},
      {"trailing line feed", "abc\n", false},
      {"leading line feed", "\nabc", false},
      {"NUL inside", std::string("a\0b", 3), false},
      {"non-ASCII", "caf\xc3\xa9", false},
      {"plus", "a+b", false},
  };
  return cases;
}

TEST(ArtifactIdTest, MatchesWholeValueOfAllowedCharacters) {
  // Pins the pattern string that the API document publishes for the id parameter.
  EXPECT_STREQ(ArtifactIDPattern, "^[A-Za-z0-9_@-]{1,128}$");
  for (const IdCase& c : idCases()) {
    EXPECT_EQ(IsValidArtifactID(c.id), c.valid) << c.name;
  }
}

// The check is written by hand; the published pattern is the reference for
// every byte value, in every position, and at the length limits.
TEST(ArtifactIdTest, AgreesWithThePublishedPattern) {
  // Each of the 256 byte values is tried alone, after a letter, before "Z9", after 127 bytes (128
  // in all, the longest allowed) and after 128 bytes (129, one too many). The default ECMAScript
  // std::regex is the reference for every case.
  const std::regex pattern(ArtifactIDPattern);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (const std::string& id : {std::string(1, c), "a" + std::string(1, c), std::string(1, c) + "Z9",
                                  std::string(127, 'x') + c, std::string(128, 'x') + c}) {
      EXPECT_EQ(IsValidArtifactID(id), std::regex_match(id, pattern)) << "byte " << b << ", length " << id.size();
    }
  }
}

// Both operations must answer 400 with the same body, read no request body (consumed 0) and never
// call the store (puts and gets 0 after the loop). Each rejection logs one WARN record carrying
// the rejected id, however long or odd.
TEST_F(ServerTest, InvalidIdIsRejectedByBothOperationsWithoutTouchingStoreOrBody) {
  for (const IdCase& c : idCases()) {
    if (c.valid) continue;
    SCOPED_TRACE(c.name);
    Answer up = upload(c.id, "body");
    EXPECT_EQ(up.status, 400);
    EXPECT_EQ(up.body, "missing or invalid id\n");
    EXPECT_EQ(up.consumed, 0u);
    expectOneRecord("WARN", "artifact upload rejected: invalid id", {{"id", c.id}});

    Answer down = download(c.id);
    EXPECT_EQ(down.status, 400);
    EXPECT_EQ(down.body, "missing or invalid id\n");
    EXPECT_EQ(down.header.Get("Content-Type"), "text/plain; charset=utf-8");
    expectOneRecord("WARN", "artifact download rejected: invalid id", {{"id", c.id}});
  }
  EXPECT_EQ(store.puts, 0);
  EXPECT_EQ(store.gets, 0);
}

TEST_F(ServerTest, ValidIdsAreStoredUnderTheirName) {
  for (const IdCase& c : idCases()) {
    if (!c.valid) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload(c.id, "x").status, 201);
    EXPECT_EQ(store.entries.count(c.id), 1u);
    // Discards this upload's record so the next turn starts with no pending records.
    takeRecords();
  }
}

// The first upload gets 201, and the upload to the now-existing id gets 200. Both have an empty
// body and no headers at all. size_bytes is the stored byte count: 3 for "one", 7 for "second!".
// The download returns the second body and the second content type.
TEST_F(ServerTest, FirstUploadCreatesSecondOverwritesAndWins) {
  Answer first = upload("build-42", "one", {"text/a"});
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "");
  EXPECT_TRUE(first.header.fields().empty());
  expectOneRecord("INFO", "artifact uploaded", {{"id", "build-42"}, {"size_bytes", 3}, {"overwrite", false}});

  Answer second = upload("build-42", "second!", {"text/b"});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "");
  EXPECT_TRUE(second.header.fields().empty());
  expectOneRecord("INFO", "artifact uploaded", {{"id", "build-42"}, {"size_bytes", 7}, {"overwrite", true}});

  Answer got = download("build-42");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "second!");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/b");
  expectOneRecord("INFO", "artifact downloaded", {{"id", "build-42"}, {"size_bytes", 7}});
}

// The first Content-Type header is stored verbatim, parameters and letter case untouched. No
// header, or an empty one, stores application/octet-stream. The body's CR LF and boundary lines
// must come back byte for byte.
TEST_F(ServerTest, ContentTypeIsStoredAsSentOrDefaulted) {
  struct Case {
    std::string name;
    std::vector<std::string> sent;
    std::string stored;
  } cases[] = {
      {"none", {}, "application/octet-stream"},
      {"empty", {""}, "application/octet-stream"},
      {"with parameter", {"text/plain; charset=utf-8"}, "text/plain; charset=utf-8"},
      {"case kept, not parsed", {"Multipart/Form-Data; boundary=x"}, "Multipart/Form-Data; boundary=x"},
      {"first of several", {"a/first", "b/second"}, "a/first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "--x\r\ncontent\r\n--x--";
    // Dividing by 100 accepts the 201 of the first case and the 200 of the later ones, since every
    // case reuses the id ct.
    ASSERT_EQ(upload("ct", body, c.sent).status / 100, 2);
    Answer got = download("ct");
    EXPECT_EQ(got.header.Values("Content-Type"), std::vector<std::string>{c.stored});
    EXPECT_EQ(got.body, body);
    takeRecords();
  }
}

// Two Content-Type values set on the writer beforehand are replaced by the single stored one, and
// the response carries no other header.
TEST_F(ServerTest, DownloadReplacesContentTypeAndSetsNothingElse) {
  upload("a", "data", {"x/stored"});
  takeRecords();
  http::Request r = MakeTestRequest("GET", "/artifact");
  ResponseRecorder w;
  w.header().Add("Content-Type", "earlier/one");
  w.header().Add("Content-Type", "earlier/two");
  server->GetArtifact(w, r, api::GetArtifactParams{"a"});
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"x/stored"});
  EXPECT_EQ(w.SentHeader().fields().size(), 1u);
  EXPECT_EQ(w.status(), 200);
}

// A zero-byte body is an ordinary artifact: 201 on upload, an empty 200 on download, and
// size_bytes 0 in both records.
TEST_F(ServerTest, EmptyArtifactRoundTrips) {
  EXPECT_EQ(upload("empty", "", {"text/plain"}).status, 201);
  expectOneRecord("INFO", "artifact uploaded", {{"id", "empty"}, {"size_bytes", 0}, {"overwrite", false}});
  Answer got = download("empty");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/plain");
  expectOneRecord("INFO", "artifact downloaded", {{"id", "empty"}, {"size_bytes", 0}});
}

TEST_F(ServerTest, UnknownIdIsNotFound) {
  Answer got = download("never-uploaded");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "artifact not found\n");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
  expectOneRecord("INFO", "artifact download rejected: not found", {{"id", "never-uploaded"}});
}

// HEAD goes through the same download handler. Its record still reports the full 100000 bytes. The
// upload sent no Content-Type, so the default type comes back.
TEST_F(ServerTest, HeadRunsTheDownloadAndCountsTheWholeArtifact) {
  const std::string content(100000, 'h');
  upload("big", content);
  takeRecords();
  Answer got = download("big", "HEAD");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  expectOneRecord("INFO", "artifact downloaded", {{"id", "big"}, {"size_bytes", 100000}});
}

// A store error and a body stream that fails both give the same 500 and generic body. The cause (a
// file path, or "unexpected EOF") appears only as the error attribute of the ERROR record. The id
// kept already exists, so each case is an attempted overwrite.
TEST_F(ServerTest, StoreFailureIsA500WithTheCauseOnlyInTheLog) {
  upload("kept", "old");
  takeRecords();
  struct Case {
    std::string name;
    Error storeError;  // set: the store fails on its own
    long bodyFailsAfter;
    std::string cause;
  } cases[] = {
      {"store fails", NewError("open /data/content/kept.tmp-1: no space left on device"), -1,
       "open /data/content/kept.tmp-1: no space left on device"},
      {"body stream fails", Error(), 2, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every turn, so the second row's empty Error() clears the first row's injected
    // failure.
    store.putError = c.storeError;
    StringReader reader("new content", c.bodyFailsAfter);
    http::Request r = MakeTestRequest("POST", "/artifact", &reader);
    ResponseRecorder w;
    server->UploadArtifact(w, r, api::UploadArtifactParams{"kept"});
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body, "failed to store artifact\n");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    expectOneRecord("ERROR", "artifact upload failed", {{"id", "kept"}, {"error", c.cause}});
  }
}

// The status and Content-Type were recorded before the body write failed, so the client sees 200
// with an empty body. The failure is a single ERROR record carrying the write error. TearDown then
// verifies that the memfd was still closed.
TEST_F(ServerTest, FailedResponseWriteIsLoggedAndClosesTheFile) {
  upload("a", "payload");
  takeRecords();
  Answer got = download("a", "GET", /*failWrites=*/true);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  expectOneRecord("ERROR", "failed to write artifact to response", {{"id", "a"}, {"error", "write: broken pipe"}});
  // TearDown checks that the descriptor is closed.
  EXPECT_FALSE(store.opened.empty());
}

}  // namespace
}  // namespace tolvane
