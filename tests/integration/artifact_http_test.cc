// The artifact routes over real HTTP against the built executable: how the
// query binds, every endpoint outcome with its single log record, streaming
// of large bodies within bounded memory, clients that go away mid-transfer,
// and curl as a real client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/transfer.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Waits for the next log line after index `from`, parses it keeping its key
// order and advances from past it; nullopt when none comes.
std::optional<ordered_json> nextRecord(const Service& svc, size_t& from) {
  for (int i = 0; i < 1000; ++i) {
    std::vector<std::string> lines = svc.LogLines();
    if (lines.size() > from) {
      const std::string& line = lines[from++];
      ordered_json rec = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (rec.is_discarded()) {
        ADD_FAILURE() << "not a log record: " << line;
        return std::nullopt;
      }
      return rec;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Confirms that nothing was logged after `from` by sending a request whose
// record must come next.
void expectNoFurtherRecords(const Service& svc, size_t from) {
  Response r = Roundtrip(svc.port(), MakeRequest("GET", "/artifact?id=no-such-marker"));
  ASSERT_EQ(r.status, 404);
  std::optional<ordered_json> rec = nextRecord(svc, from);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["msg"], "artifact download rejected: not found") << rec->dump();
  EXPECT_EQ((*rec)["id"], "no-such-marker");
}

// The keys of a record in the order written.
std::vector<std::string> attrKeys(const ordered_json& rec) {
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  return keys;
}

std::string manyPieces(int pieces) {
  std::string q = "id=abc";
  for (int i = 1; i < pieces; ++i) q += "&x";
  return q;
}

class ArtifactHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = Service::Start();
    ASSERT_TRUE(svc);
    ASSERT_TRUE(svc->WaitForMsg("tolvane listening"));
    from = svc->LogLines().size();
  }

  std::unique_ptr<Service> svc;
  size_t from = 0;
};

struct BindingCase {
  std::string name;
  std::optional<std::string> query;  // nullopt: no "?"
  // Rejected by the binding layer with this body; otherwise the endpoint's
  // answer for the bound id.
  std::optional<std::string> rejected;
  std::string boundId;
};

TEST_F(ArtifactHttpTest, BindingAnswersAndLogsEveryQuery) {
  const std::string required = "Query argument id is required, but not found";
  const std::string multiple =
      "Invalid format for parameter id: multiple values for single value parameter 'id'";
  const std::vector<BindingCase> cases = {
      {"plain", "id=abc", std::nullopt, "abc"},
      {"empty value", "id=", std::nullopt, ""},
      {"no equals sign", "id", std::nullopt, ""},
      {"no query", std::nullopt, required, ""},
      {"name differs in case", "ID=abc", required, ""},
      {"bad escape", "id=%zz", required, ""},
      {"semicolon in piece", "id=a;b", required, ""},
      {"semicolon before id", "x=1;id=a", required, ""},
      {"two values", "id=a&id=b", multiple, ""},
      {"second value empty", "id=a&id=", multiple, ""},
      {"escaped name", "%69d=abc", std::nullopt, "abc"},
      {"plus and escaped plus", "id=a%2Bb+c", std::nullopt, "a+b c"},
      {"10001 pieces", manyPieces(10001), required, ""},
  };
  for (const std::string method : {"GET", "POST"}) {
    for (const BindingCase& c : cases) {
      SCOPED_TRACE(method + " " + c.name);
      std::string target = "/artifact" + (c.query ? "?" + *c.query : "");
      Response r = Roundtrip(svc->port(), MakeRequest(method, target, "", "body", /*withLength=*/true));
      std::optional<ordered_json> rec = nextRecord(*svc, from);
      ASSERT_TRUE(rec);

      if (c.rejected) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, *c.rejected + "\n");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ((*rec)["level"], "WARN");
        EXPECT_EQ((*rec)["msg"], "request rejected");
        EXPECT_EQ(attrKeys(*rec), (std::vector<std::string>{"time", "level", "msg", "method", "path", "query", "error"}));
        EXPECT_EQ((*rec)["method"], method);
        EXPECT_EQ((*rec)["path"], "/artifact");
        EXPECT_EQ((*rec)["query"], c.query.value_or(""));
        EXPECT_EQ((*rec)["error"], *c.rejected);
        continue;
      }
      EXPECT_EQ((*rec)["id"], c.boundId) << rec->dump();
      const bool valid = !c.boundId.empty() && c.boundId.find_first_of("+ ") == std::string::npos;
      if (!valid) {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "missing or invalid id\n");
      } else if (method == "POST") {
        EXPECT_EQ((*rec)["msg"], "artifact uploaded");
        EXPECT_EQ(r.status / 100, 2);
      } else {
        EXPECT_EQ((*rec)["msg"], "artifact download rejected: not found");
        EXPECT_EQ(r.status, 404);
      }
    }
  }
  expectNoFurtherRecords(*svc, from);
}

struct Step {
  std::string name;
  std::string method;
  std::string query;
  std::string body;
  std::optional<std::string> contentType;  // sent with the request
  int status;
  std::string responseBody;
  std::optional<std::string> responseType;
  std::string level;
  std::string msg;
  ordered_json attrs;  // in order
};

TEST_F(ArtifactHttpTest, EndpointOutcomes) {
  const std::string id128(128, 'k');
  const std::string id129(129, 'k');
  const std::vector<Step> steps = {
      {"new upload", "POST", "id=build-42", "one", std::nullopt, 201, "", std::nullopt, "INFO",
       "artifact uploaded", {{"id", "build-42"}, {"size_bytes", 3}, {"overwrite", false}}},
      {"default type", "GET", "id=build-42", "", std::nullopt, 200, "one", "application/octet-stream", "INFO",
       "artifact downloaded", {{"id", "build-42"}, {"size_bytes", 3}}},
      {"overwrite", "POST", "id=build-42", "second", "text/plain; charset=utf-8", 200, "", std::nullopt, "INFO",
       "artifact uploaded", {{"id", "build-42"}, {"size_bytes", 6}, {"overwrite", true}}},
      {"second wins", "GET", "id=build-42", "", std::nullopt, 200, "second", "text/plain; charset=utf-8", "INFO",
       "artifact downloaded", {{"id", "build-42"}, {"size_bytes", 6}}},
      {"head counts full size", "HEAD", "id=build-42", "", std::nullopt, 200, "", "text/plain; charset=utf-8",
       "INFO", "artifact downloaded", {{"id", "build-42"}, {"size_bytes", 6}}},
      {"escaped id, empty type", "POST", "id=%41", "x", "", 201, "", std::nullopt, "INFO", "artifact uploaded",
       {{"id", "A"}, {"size_bytes", 1}, {"overwrite", false}}},
      {"empty type defaulted", "GET", "id=A", "", std::nullopt, 200, "x", "application/octet-stream", "INFO",
       "artifact downloaded", {{"id", "A"}, {"size_bytes", 1}}},
      {"128 characters", "POST", "id=" + id128, "z", std::nullopt, 201, "", std::nullopt, "INFO",
       "artifact uploaded", {{"id", id128}, {"size_bytes", 1}, {"overwrite", false}}},
      {"129 characters up", "POST", "id=" + id129, "z", std::nullopt, 400, "missing or invalid id\n",
       "text/plain; charset=utf-8", "WARN", "artifact upload rejected: invalid id", {{"id", id129}}},
      {"129 characters down", "GET", "id=" + id129, "", std::nullopt, 400, "missing or invalid id\n",
       "text/plain; charset=utf-8", "WARN", "artifact download rejected: invalid id", {{"id", id129}}},
      {"trailing line feed", "POST", "id=abc%0A", "z", std::nullopt, 400, "missing or invalid id\n", std::nullopt,
       "WARN", "artifact upload rejected: invalid id", {{"id", "abc\n"}}},
      {"dot", "GET", "id=a.b", "", std::nullopt, 400, "missing or invalid id\n", std::nullopt, "WARN",
       "artifact download rejected: invalid id", {{"id", "a.b"}}},
      {"slash", "POST", "id=..%2Fescape", "z", std::nullopt, 400, "missing or invalid id\n", std::nullopt, "WARN",
       "artifact upload rejected: invalid id", {{"id", "../escape"}}},
      {"blank", "GET", "id=a+b", "", std::nullopt, 400, "missing or invalid id\n", std::nullopt, "WARN",
       "artifact download rejected: invalid id", {{"id", "a b"}}},
      {"one-character ids", "POST", "id=-", "", std::nullopt, 201, "", std::nullopt, "INFO", "artifact uploaded",
       {{"id", "-"}, {"size_bytes", 0}, {"overwrite", false}}},
      {"at sign", "POST", "id=%40", "", std::nullopt, 201, "", std::nullopt, "INFO", "artifact uploaded",
       {{"id", "@"}, {"size_bytes", 0}, {"overwrite", false}}},
      {"underscore", "POST", "id=_", "", "text/x-empty", 201, "", std::nullopt, "INFO", "artifact uploaded",
       {{"id", "_"}, {"size_bytes", 0}, {"overwrite", false}}},
      {"empty artifact", "GET", "id=_", "", std::nullopt, 200, "", "text/x-empty", "INFO", "artifact downloaded",
       {{"id", "_"}, {"size_bytes", 0}}},
      {"unknown id", "GET", "id=never", "", std::nullopt, 404, "artifact not found\n", "text/plain; charset=utf-8",
       "INFO", "artifact download rejected: not found", {{"id", "never"}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::string headers = s.contentType ? "Content-Type: " + *s.contentType + "\r\n" : "";
    const bool withBody = s.method == "POST";
    Response r = Roundtrip(svc->port(), MakeRequest(s.method, "/artifact?" + s.query, headers, s.body, withBody),
                           /*head=*/s.method == "HEAD");
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.responseBody);
    if (s.responseType) {
      EXPECT_EQ(r.Header("Content-Type"), *s.responseType);
    }
    if (s.status == 200 || s.status == 201) {
      EXPECT_EQ(r.HeaderCount("Content-Type"), s.responseType ? 1 : 0);
    }
    if (s.method == "GET" && s.status == 200) {
      EXPECT_TRUE(r.hasContentLength);
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(s.responseBody.size()));
    }
    if (s.method == "HEAD") {
      EXPECT_EQ(r.Header("Content-Length"), "6");
    }

    std::optional<ordered_json> next = nextRecord(*svc, from);
    ASSERT_TRUE(next);
    ordered_json rec = *next;
    EXPECT_EQ(rec["level"], s.level);
    EXPECT_EQ(rec["msg"], s.msg);
    std::vector<std::string> want = {"time", "level", "msg"};
    for (auto it = s.attrs.begin(); it != s.attrs.end(); ++it) {
      want.push_back(it.key());
      EXPECT_EQ(rec[it.key()], it.value()) << it.key();
      // An integer stays a number, a truth value a boolean.
      EXPECT_EQ(rec[it.key()].is_number_integer(), it.value().is_number_integer()) << it.key();
      EXPECT_EQ(rec[it.key()].is_boolean(), it.value().is_boolean()) << it.key();
    }
    EXPECT_EQ(attrKeys(*next), want);
  }
  EXPECT_TRUE(fs::exists(svc->ContentDir() + "/" + id128));
  expectNoFurtherRecords(*svc, from);
}

TEST_F(ArtifactHttpTest, StoreFailureIsA500WithTheCauseOnlyInTheLog) {
  fs::remove_all(svc->ContentDir());
  Response r = Roundtrip(svc->port(), MakeRequest("POST", "/artifact?id=lost", "", "data", true));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to store artifact\n");
  std::optional<ordered_json> rec = nextRecord(*svc, from);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_EQ((*rec)["msg"], "artifact upload failed");
  EXPECT_EQ(attrKeys(*rec), (std::vector<std::string>{"time", "level", "msg", "id", "error"}));
  EXPECT_EQ((*rec)["id"], "lost");
  const std::string cause = (*rec)["error"];
  EXPECT_NE(cause.find("no such file or directory"), std::string::npos) << cause;
  EXPECT_EQ(r.body.find(cause), std::string::npos);
}

// Streams size bytes of Content(seed) as an upload; returns the body's
// digest and the response status.
std::pair<Digest, int> streamUpload(int port, const std::string& id, uint64_t size, uint64_t seed) {
  Conn c(port);
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(c.Send(MakeRequest("POST", "/artifact?id=" + id, "Content-Length: " + std::to_string(size) + "\r\n")));
  Content content(seed);
  Digest digest;
  std::vector<char> buf(1 << 20);
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    content.Fill(buf.data(), n);
    digest.Add(buf.data(), n);
    if (!SendAll(c.fd(), buf.data(), n)) break;
    left -= n;
  }
  return {digest, c.Read().status};
}

// Downloads id, digesting the body as it arrives.
struct Download {
  int status = 0;
  int64_t contentLength = -1;
  Digest digest;
};

Download streamDownload(int port, const std::string& id) {
  Download d;
  Conn c(port);
  EXPECT_TRUE(c.Send(MakeRequest("GET", "/artifact?id=" + id)));
  std::string head;
  std::vector<char> buf(1 << 20);
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) return d;
    head.append(buf.data(), static_cast<size_t>(n));
    headEnd = head.find("\r\n\r\n");
  }
  d.status = std::atoi(head.c_str() + 9);
  size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos || cl > headEnd) return d;
  d.contentLength = std::atoll(head.c_str() + cl + 16);
  d.digest.Add(head.data() + headEnd + 4, head.size() - headEnd - 4);
  while (static_cast<int64_t>(d.digest.size()) < d.contentLength) {
    ssize_t n = recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    d.digest.Add(buf.data(), static_cast<size_t>(n));
  }
  return d;
}

TEST_F(ArtifactHttpTest, LargeRoundTripIsByteExactInBoundedMemory) {
  constexpr uint64_t artifactSize = 256ull << 20;
  // A small round trip first, so the idle figure includes the per-request
  // working set.
  ASSERT_EQ(streamUpload(svc->port(), "warm", 4096, 1).second, 201);
  ASSERT_EQ(streamDownload(svc->port(), "warm").status, 200);
  const long idle = svc->PeakRssKiB();
  ASSERT_GT(idle, 0);

  auto [sent, status] = streamUpload(svc->port(), "big", artifactSize, 42);
  ASSERT_EQ(status, 201);
  Download got = streamDownload(svc->port(), "big");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentLength, static_cast<int64_t>(artifactSize));
  EXPECT_EQ(got.digest.size(), artifactSize);
  EXPECT_EQ(got.digest.hash(), sent.hash());
  EXPECT_EQ(fs::file_size(svc->ContentDir() + "/big"), artifactSize);

  const long peak = svc->PeakRssKiB();
  EXPECT_LE(peak - idle, 32 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
}

std::vector<std::string> tempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST_F(ArtifactHttpTest, ClientGoneMidUploadKeepsThePreviousArtifact) {
  ASSERT_EQ(Roundtrip(svc->port(), MakeRequest("POST", "/artifact?id=keep", "", "previous", true)).status, 201);
  ASSERT_TRUE(nextRecord(*svc, from));

  struct Case {
    std::string name;
    std::string head;
    std::string partialBody;
  } cases[] = {
      {"content length", "Content-Length: 1048576\r\n", std::string(100000, 'n')},
      {"chunked", "Transfer-Encoding: chunked\r\n", "10\r\n0123456789abcdef\r\n8000\r\n" + std::string(1000, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn conn(svc->port());
      ASSERT_TRUE(conn.Send(MakeRequest("POST", "/artifact?id=keep", c.head) + c.partialBody));
    }  // closed with the body unfinished

    std::optional<ordered_json> rec = nextRecord(*svc, from);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["level"], "ERROR");
    EXPECT_EQ((*rec)["msg"], "artifact upload failed");
    EXPECT_EQ((*rec)["id"], "keep");
    EXPECT_TRUE((*rec)["error"].is_string());

    EXPECT_TRUE(tempFiles(svc->ContentDir()).empty());
    Response got = Roundtrip(svc->port(), MakeRequest("GET", "/artifact?id=keep"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "previous");
    ASSERT_TRUE(nextRecord(*svc, from));
  }
}

// A chunk framing error found while the upload reads its body is a failure
// of the body stream: the endpoint's 500, then the connection closes.
TEST_F(ArtifactHttpTest, BrokenChunkedUploadIs500AndKeepsThePreviousArtifact) {
  ASSERT_EQ(Roundtrip(svc->port(), MakeRequest("POST", "/artifact?id=keep", "", "previous", true)).status, 201);
  ASSERT_TRUE(nextRecord(*svc, from));

  Conn conn(svc->port());
  ASSERT_TRUE(conn.Send(MakeRequest("POST", "/artifact?id=keep", "Transfer-Encoding: chunked\r\n") +
                        "5\r\nhello\r\nzz\r\n"));
  Response r = conn.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "failed to store artifact\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());

  std::optional<ordered_json> rec = nextRecord(*svc, from);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_EQ((*rec)["msg"], "artifact upload failed");
  EXPECT_EQ((*rec)["id"], "keep");
  EXPECT_TRUE(tempFiles(svc->ContentDir()).empty());
  Response got = Roundtrip(svc->port(), MakeRequest("GET", "/artifact?id=keep"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "previous");
}

TEST_F(ArtifactHttpTest, ClientGoneMidDownloadIsLoggedAndServiceServesOn) {
  constexpr uint64_t artifactSize = 64ull << 20;
  ASSERT_EQ(streamUpload(svc->port(), "large", artifactSize, 7).second, 201);
  ASSERT_TRUE(nextRecord(*svc, from));
  {
    Conn conn(svc->port());
    ASSERT_TRUE(conn.Send(MakeRequest("GET", "/artifact?id=large")));
    char buf[4096];
    ASSERT_GT(recv(conn.fd(), buf, sizeof buf, 0), 0);
    // Reset rather than a polite close, so the service's next send fails.
    linger reset{1, 0};
    setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::optional<ordered_json> rec = nextRecord(*svc, from);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["level"], "ERROR");
  EXPECT_EQ((*rec)["msg"], "failed to write artifact to response");
  EXPECT_EQ(attrKeys(*rec), (std::vector<std::string>{"time", "level", "msg", "id", "error"}));
  EXPECT_EQ((*rec)["id"], "large");

  Download again = streamDownload(svc->port(), "large");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.digest.size(), artifactSize);
}

TEST_F(ArtifactHttpTest, OverwriteDuringDownloadLeavesTheBytesBeingSentAlone) {
  constexpr uint64_t artifactSize = 32ull << 20;
  auto [first, status] = streamUpload(svc->port(), "moving", artifactSize, 11);
  ASSERT_EQ(status, 201);

  // Start a download and leave most of it unread, so the service is still
  // sending from the file it opened when the overwrite lands.
  Conn conn(svc->port());
  ASSERT_TRUE(conn.Send(MakeRequest("GET", "/artifact?id=moving")));
  std::string head;
  std::vector<char> buf(1 << 16);
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    ssize_t n = recv(conn.fd(), buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    head.append(buf.data(), static_cast<size_t>(n));
    headEnd = head.find("\r\n\r\n");
  }
  ASSERT_EQ(head.compare(0, 12, "HTTP/1.1 200"), 0) << head;
  Digest got;
  got.Add(head.data() + headEnd + 4, head.size() - headEnd - 4);

  auto [second, again] = streamUpload(svc->port(), "moving", artifactSize, 12);
  ASSERT_EQ(again, 200);
  ASSERT_NE(first.hash(), second.hash());

  while (got.size() < artifactSize) {
    ssize_t n = recv(conn.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.Add(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), artifactSize);
  EXPECT_EQ(got.hash(), first.hash());

  Download now = streamDownload(svc->port(), "moving");
  EXPECT_EQ(now.digest.hash(), second.hash());
}

// Runs a shell command; returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, pclose(p)};
}

TEST_F(ArtifactHttpTest, CurlRoundTripsAFile) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  const std::string in = dir.path() + "/in.bin";
  const std::string out = dir.path() + "/out.bin";
  {
    std::ofstream f(in, std::ios::binary);
    Content content(99);
    std::vector<char> buf(1 << 20);
    for (int i = 0; i < 8; ++i) {
      content.Fill(buf.data(), buf.size());
      f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  const std::string url = "'http://127.0.0.1:" + std::to_string(svc->port()) + "/artifact?id=curl-file'";
  // curl asks for 100-continue on a body this large; an answer that never
  // comes would outlast --max-time because of the long expectation timeout.
  auto [upStatus, upRc] = run("curl -sS --max-time 60 --expect100-timeout 120 -H 'Expect: 100-continue' "
                              "-H 'Content-Type: application/x-tar' --data-binary @" + in +
                              " -o /dev/null -w '%{http_code}' " + url);
  EXPECT_EQ(upRc, 0);
  EXPECT_EQ(upStatus, "201");

  auto [down, downRc] = run("curl -sS --max-time 60 -o " + out + " -w '%{http_code} %{content_type}' " + url);
  EXPECT_EQ(downRc, 0);
  EXPECT_EQ(down, "200 application/x-tar");
  std::ifstream a(in, std::ios::binary), b(out, std::ios::binary);
  std::string inBytes((std::istreambuf_iterator<char>(a)), {});
  std::string outBytes((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(inBytes.size(), 8u << 20);
  EXPECT_TRUE(inBytes == outBytes);
}

}  // namespace
}  // namespace tolvane::testing
