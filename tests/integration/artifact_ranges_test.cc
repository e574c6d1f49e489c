// Downloads under the range and conditional rules, through the running
// service: the static files' range table answered alike, the artifact's own
// entity tag in the conditions, the records of each answer, a cut download
// resumed by real clients, and the splice that If-Range prevents.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fileserver/file_server.h"
#include "tests/support/range_cases.h"
#include "tests/support/raw_http.h"
#include "tests/support/response_recorder.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

using nlohmann::json;

// The next record after from, waiting for it; advances from.
std::optional<json> nextRecord(const Service& svc, size_t& from) {
  for (int i = 0; i < 500; ++i) {
    std::vector<json> recs = svc.RecordsSince(from);
    if (!recs.empty()) {
      ++from;
      return recs.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string headerLines(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string lines;
  for (const auto& [name, value] : headers) lines += name + ": " + value + "\r\n";
  return lines;
}

Response request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  return Roundtrip(port, MakeRequest(method, target, headerLines(headers)), method == "HEAD");
}

// The representation's bytes a 206 carries: its one range, or the ranges
// its parts' Content-Range lines name.
int64_t rangeBytes(const Response& r) {
  auto span = [](const std::string& contentRange) {
    long long first = 0, last = -1;
    std::sscanf(contentRange.c_str(), "bytes %lld-%lld/", &first, &last);
    return static_cast<int64_t>(last - first + 1);
  };
  if (r.HasHeader("Content-Range")) return span(r.Header("Content-Range"));
  int64_t sum = 0;
  const std::string key = "Content-Range: ";
  for (size_t at = 0; (at = r.body.find(key, at)) != std::string::npos; at += key.size()) {
    sum += span(r.body.substr(at + key.size(), r.body.find("\r\n", at) - at - key.size()));
  }
  return sum;
}

std::string sha256sumOf(const std::string& path) {
  std::string out;
  FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out.substr(0, out.find(' '));
}

class ArtifactRangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = Service::Start();
    ASSERT_NE(svc, nullptr);
    // Records from here on: the start-up record is not the tests'.
    ASSERT_TRUE(svc->WaitForMsg("tolvane listening"));
    from = svc->LogRecords().size();
    upload("digits", RangeDigits, RangeDigitsType);
  }

  void upload(const std::string& id, const std::string& body, const std::string& type) {
    Response r = Roundtrip(svc->port(), MakeRequest("POST", "/artifact?id=" + id, "Content-Type: " + type + "\r\n",
                                                    body, true));
    ASSERT_EQ(r.status / 100, 2);
    ASSERT_TRUE(nextRecord(*svc, from));
  }

  // The ETag of an artifact, as an answer that asks for the digest shows it.
  std::string etagOf(const std::string& id) {
    Response r = request(svc->port(), "HEAD", "/artifact?id=" + id, {{"Want-Repr-Digest", "sha-256=1"}});
    EXPECT_TRUE(nextRecord(*svc, from));
    return r.Header("ETag");
  }

  std::unique_ptr<Service> svc;
  size_t from = 0;
};

// Each case of the shared table, sent to the static file server and to the
// artifact endpoint: the same status, body, framing and range headers, and
// on the endpoint the record of its outcome.
TEST_F(ArtifactRangesTest, AnswersTheRangeTableAsTheStaticFiles) {
  fileserver::FileTree tree{{"digits.txt", RangeDigits}};
  http::Handler files = fileserver::FileServer(&tree);
  for (const RangeCase& c : RangeCases()) {
    SCOPED_TRACE(c.name);
    http::Request fr = MakeTestRequest(c.method, "/digits.txt");
    for (const auto& [name, value] : c.headers) fr.header.Add(name, value);
    ResponseRecorder want;
    files(want, fr);
    Response got = request(svc->port(), c.method, "/artifact?id=digits", c.headers);

    EXPECT_EQ(want.status(), c.status);
    EXPECT_EQ(got.status, c.status);
    std::string wantType = want.SentHeader().Get("Content-Type"), gotType = got.Header("Content-Type");
    // The recorder keeps what a handler writes for HEAD; the server sends none of it.
    std::string wantBody = c.method == "HEAD" ? "" : want.body, gotBody = got.body;
    NormalizeBoundary(wantType, wantBody);
    NormalizeBoundary(gotType, gotBody);
    EXPECT_EQ(gotType, wantType);
    EXPECT_EQ(gotBody, wantBody);
    EXPECT_FALSE(got.chunked);
    for (const char* name : {"Content-Range", "Accept-Ranges", "X-Content-Type-Options"}) {
      EXPECT_EQ(got.HasHeader(name), want.SentHeader().Has(name)) << name;
      EXPECT_EQ(got.Header(name), want.SentHeader().Get(name)) << name;
    }
    if (want.SentHeader().Has("Content-Length")) {
      EXPECT_EQ(got.Header("Content-Length"), want.SentHeader().Get("Content-Length"));
    }
    if (c.status == 304) {
      EXPECT_FALSE(got.HasHeader("Content-Length"));
    }
    // Not asked for the digest: only a 304 shows the tag.
    EXPECT_EQ(got.HasHeader("ETag"), c.status == 304);
    EXPECT_FALSE(got.HasHeader("Repr-Digest"));
    EXPECT_FALSE(got.HasHeader("Last-Modified"));

    std::optional<json> rec = nextRecord(*svc, from);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["id"], "digits");
    if (c.status == 412) {
      EXPECT_EQ((*rec)["msg"], "artifact download rejected: precondition failed");
      EXPECT_EQ((*rec)["level"], "INFO");
    } else if (c.status == 416) {
      EXPECT_EQ((*rec)["msg"], "artifact download rejected: range not satisfiable");
      EXPECT_EQ((*rec)["level"], "INFO");
    } else {
      EXPECT_EQ((*rec)["msg"], "artifact downloaded");
      int64_t size = c.status == 304 ? 0 : c.method == "HEAD" || c.status == 200 ? 1000 : rangeBytes(got);
      EXPECT_EQ((*rec)["size_bytes"], size);
    }
  }
}

// The conditions judged by the artifact's own tag, and what asking for the
// digest adds to each answer.
TEST_F(ArtifactRangesTest, ConditionsUseTheArtifactsTag) {
  const std::string tag = etagOf("digits");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  const std::string weak = "W/" + tag;
  const std::string want = "sha-256=1";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    bool shown;  // ETag and Repr-Digest on the answer
  };
  const std::string whole = RangeDigits;
  const Case cases[] = {
      {"If-Match the tag", "GET", {{"If-Match", tag}}, 200, whole, false},
      {"If-Match among others", "GET", {{"If-Match", "\"x\", " + tag}}, 200, whole, false},
      {"If-Match compares strongly", "GET", {{"If-Match", weak}}, 412, "", false},
      {"If-None-Match the tag", "GET", {{"If-None-Match", tag}}, 304, "", false},
      {"If-None-Match compares weakly", "HEAD", {{"If-None-Match", weak}}, 304, "", false},
      {"If-Range the tag", "GET", {{"Range", "bytes=10-14"}, {"If-Range", tag}}, 206, "01234", false},
      {"If-Range weak", "GET", {{"Range", "bytes=10-14"}, {"If-Range", weak}}, 200, whole, false},
      {"asking for the digest", "GET", {{"Want-Repr-Digest", want}}, 200, whole, true},
      {"asking among other algorithms", "GET", {{"Want-Repr-Digest", "sha-512=9, sha-256=2"}}, 200, whole, true},
      {"digest of a range", "GET", {{"Want-Repr-Digest", want}, {"Range", "bytes=0-2"}}, 206, "012", true},
      {"digest on HEAD of a range", "HEAD", {{"Want-Repr-Digest", want}, {"Range", "bytes=0-2"}}, 206, "", true},
      {"digest on a 304", "GET", {{"Want-Repr-Digest", want}, {"If-None-Match", tag}}, 304, "", true},
      {"digest on a 412", "GET", {{"Want-Repr-Digest", want}, {"If-Match", "\"x\""}}, 412, "", true},
      {"digest on a 416", "GET", {{"Want-Repr-Digest", want}, {"Range", "bytes=5000-"}}, 416,
       "invalid range: failed to overlap\n", true},
      {"preference 0", "GET", {{"Want-Repr-Digest", "sha-256=0"}, {"Range", "bytes=0-2"}}, 206, "012", false},
      {"Want-Content-Digest", "GET", {{"Want-Content-Digest", want}, {"Range", "bytes=0-2"}}, 206, "012", false},
  };
  const Response plain = request(svc->port(), "HEAD", "/artifact?id=digits", {{"Want-Repr-Digest", want}});
  ASSERT_TRUE(nextRecord(*svc, from));
  const std::string reprDigest = plain.Header("Repr-Digest");
  ASSERT_FALSE(reprDigest.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response got = request(svc->port(), c.method, "/artifact?id=digits", c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("ETag"), c.shown || c.status == 304 ? tag : "");
    EXPECT_EQ(got.Header("Repr-Digest"), c.shown ? reprDigest : "");
    EXPECT_EQ(got.HeaderCount("ETag"), got.HasHeader("ETag") ? 1 : 0);
    ASSERT_TRUE(nextRecord(*svc, from));
  }
}

// The rules apply only to an artifact that is there.
TEST_F(ArtifactRangesTest, AMissingIdIsNotFoundWhateverTheConditions) {
  const std::vector<std::pair<std::string, std::string>> variants[] = {
      {{"Range", "bytes=0-9"}}, {{"If-None-Match", "*"}}, {{"If-Match", "\"x\""}},
      {{"Want-Repr-Digest", "sha-256=1"}}};
  for (const auto& headers : variants) {
    SCOPED_TRACE(headers[0].first);
    Response got = request(svc->port(), "GET", "/artifact?id=nothing", headers);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "artifact not found\n");
    EXPECT_FALSE(got.HasHeader("ETag"));
    std::optional<json> rec = nextRecord(*svc, from);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["msg"], "artifact download rejected: not found");
  }
}

// Part of version 1 under its tag, then the id overwritten: resuming with
// If-Range naming version 1 gets the whole of version 2, never the rest of
// version 2 glued to the start of version 1.
TEST_F(ArtifactRangesTest, IfRangeKeepsTwoVersionsFromBeingSpliced) {
  const std::string v1(10000, '1'), v2(10000, '2');
  upload("spliced", v1, "application/octet-stream");
  Response first = request(svc->port(), "GET", "/artifact?id=spliced",
                           {{"Range", "bytes=0-4999"}, {"Want-Repr-Digest", "sha-256=1"}});
  ASSERT_EQ(first.status, 206);
  ASSERT_EQ(first.body, v1.substr(0, 5000));
  const std::string tag1 = first.Header("ETag");
  ASSERT_FALSE(tag1.empty());
  ASSERT_TRUE(nextRecord(*svc, from));

  upload("spliced", v2, "application/octet-stream");
  Response rest = request(svc->port(), "GET", "/artifact?id=spliced", {{"Range", "bytes=5000-"}, {"If-Range", tag1}});
  EXPECT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body, v2);
  EXPECT_FALSE(rest.HasHeader("Content-Range"));
  ASSERT_TRUE(nextRecord(*svc, from));

  // Under version 2's own tag the range is honoured.
  const std::string tag2 = etagOf("spliced");
  EXPECT_NE(tag2, tag1);
  Response resumed = request(svc->port(), "GET", "/artifact?id=spliced", {{"Range", "bytes=5000-"}, {"If-Range", tag2}});
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.body, v2.substr(5000));
}

// The same bytes have the same tag under any id; other bytes another.
TEST_F(ArtifactRangesTest, TheTagFollowsTheBytes) {
  upload("copy", RangeDigits, "text/other");
  upload("changed", RangeDigits + "!", RangeDigitsType);
  EXPECT_EQ(etagOf("copy"), etagOf("digits"));
  EXPECT_NE(etagOf("changed"), etagOf("digits"));
}

// 64 MiB, cut in the middle by the connection going away, then finished by
// a real client's resume; the result must be the upload, byte for byte.
TEST_F(ArtifactRangesTest, RealClientsResumeACutDownload) {
  TempDir dir;
  const std::string source = dir.path() + "/source.bin";
  constexpr size_t size = 64u << 20;
  {
    std::mt19937_64 gen(7);
    std::vector<uint64_t> words(size / 8);
    for (uint64_t& w : words) w = gen();
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), size);
  }
  const std::string sourceSum = sha256sumOf(source);
  ASSERT_EQ(sourceSum.size(), 64u);
  const std::string url = "http://127.0.0.1:" + std::to_string(svc->port()) + "/artifact?id=big";
  ASSERT_EQ(std::system(("curl -sS -f -o /dev/null -X POST -T '" + source + "' '" + url + "'").c_str()), 0);
  ASSERT_TRUE(nextRecord(*svc, from));

  struct Client {
    const char* name;
    std::string command;  // resumes into the file named by its last argument
  };
  const Client clients[] = {
      {"curl -C -", "curl -sS -f -C - '" + url + "' -o "},
      {"wget -c", "wget -q -c '" + url + "' -O "},
  };
  for (const Client& client : clients) {
    SCOPED_TRACE(client.name);
    if (std::system((std::string(client.name).substr(0, 4) + " --version >/dev/null 2>&1").c_str()) != 0) {
      ADD_FAILURE() << client.name << " is not installed (scripts/deps.sh installs it)";
      continue;
    }
    const std::string out = dir.path() + "/out.bin";
    size_t kept = 0;
    {
      // Read some of the body, keep what came, and go away with a reset.
      Conn conn(svc->port());
      ASSERT_TRUE(conn.Send(MakeRequest("GET", "/artifact?id=big")));
      std::string got;
      std::vector<char> buf(1 << 20);
      while (got.size() < size / 2) {
        ssize_t n = recv(conn.fd(), buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        got.append(buf.data(), static_cast<size_t>(n));
      }
      size_t bodyAt = got.find("\r\n\r\n");
      ASSERT_NE(bodyAt, std::string::npos);
      kept = got.size() - bodyAt - 4;
      std::ofstream(out, std::ios::binary | std::ios::trunc).write(got.data() + bodyAt + 4, kept);
      linger reset{1, 0};
      setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    std::optional<json> cut = nextRecord(*svc, from);
    ASSERT_TRUE(cut);
    EXPECT_EQ((*cut)["msg"], "failed to write artifact to response");
    ASSERT_LT(kept, size);

    EXPECT_EQ(std::system((client.command + "'" + out + "' 2>&1").c_str()), 0);
    EXPECT_EQ(sha256sumOf(out), sourceSum);
    // The client asked only for the rest.
    std::optional<json> rec = nextRecord(*svc, from);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["msg"], "artifact downloaded");
    EXPECT_EQ((*rec)["size_bytes"], static_cast<int64_t>(size - kept));
  }
}

}  // namespace
}  // namespace tolvane::testing
