// Access control seen from outside: refused uploads answered before their
// body with no 100 Continue and the connection closed, the token file
// re-read on SIGHUP (through a replaced symbolic link, a bad file keeping
// the entries in use), a bad or missing file refused at start-up, the
// metrics, the document and the browser needing no token, every record,
// answer and the metrics free of the tokens, and, with no token file,
// answers, records and document exactly as without access control.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/token.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/source_file.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string addrOf(int port) { return "127.0.0.1:" + std::to_string(port); }
std::string hashOf(const std::string& token) { return access::TokenHash(token).value; }

const std::string ciToken = "tlv_ci-token-one";
const std::string readerToken = "tlv_reader-token";
const std::string nextToken = "tlv_next-token";
const std::string unknownToken = "tlv_unknown";

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

class AccessControlHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first = dir.path() + "/tokens-1";
    std::ofstream(first) << "# the farm's tokens\n"
                         << "ci " << hashOf(ciToken) << " read:main-* write:main-*\n"
                         << "reader " << hashOf(readerToken) << " read:*\n";
    link = dir.path() + "/tokens";
    fs::create_symlink(first, link);
    s = Service::Start({.env = {{"TOLVANE_TOKEN_FILE", link}, {"TOLVANE_ADMIN_ADDR", addrOf(admin)}}});
    ASSERT_TRUE(s);
    ASSERT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=main-1", bearer(ciToken), kept, true)).status,
              201);
  }

  void expectKeptWhole() {
    Response got = Roundtrip(s->port(), MakeRequest("GET", "/artifact?id=main-1", bearer(readerToken)));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, kept);
  }

  // Points the link at a new file as a mounted secret is replaced, and
  // asks the service to read it.
  void replaceFile(const std::string& text) {
    const std::string file = dir.path() + "/tokens-" + std::to_string(++generation + 1);
    std::ofstream(file) << text;
    const std::string next = link + ".next";
    fs::create_symlink(file, next);
    fs::rename(next, link);
    s->Signal(SIGHUP);
  }

  std::string metric(const std::string& sample) { return MetricSample(admin, sample); }

  const std::string kept = std::string(5000, 'k');
  TempDir dir;
  std::string first, link;
  int generation = 0;
  int admin = FreePort();
  std::unique_ptr<Service> s;
};

TEST_F(AccessControlHttpTest, RefusedUploadIsAnsweredBeforeItsBody) {
  struct {
    const char* what;
    std::string authorization;
    const char* expect;
    int status;
    const char* body;
  } cases[] = {
      {"no token, waiting for 100 Continue", "", "Expect: 100-continue\r\n", 401, "authentication required\n"},
      {"no token, body on its way", "", "", 401, "authentication required\n"},
      {"malformed, waiting for 100 Continue", "Authorization: Basic eDp5\r\n", "Expect: 100-continue\r\n", 400,
       "invalid authorization\n"},
      {"unknown token, waiting for 100 Continue", bearer(unknownToken), "Expect: 100-continue\r\n", 401,
       "invalid token\n"},
      {"read-only token, waiting for 100 Continue", bearer(readerToken), "Expect: 100-continue\r\n", 403,
       "forbidden\n"},
      {"read-only token, body on its way", bearer(readerToken), "", 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    Conn conn(s->port());
    ASSERT_TRUE(conn.connected());
    std::string head = "POST /artifact?id=main-1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n" +
                       c.authorization + c.expect + "\r\n";
    ASSERT_TRUE(conn.Send(head + (c.expect[0] ? "" : std::string(1000, 'x'))));
    // The final answer first, never "100 Continue".
    Response r = conn.Read(false, std::chrono::seconds(10));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.Header("Connection"), "close") << c.what;
    EXPECT_TRUE(conn.WaitClosed()) << c.what;
  }
  expectKeptWhole();
  EXPECT_EQ(metric("tolvane_auth_refused_total{reason=\"missing\"}"), "2");
  EXPECT_EQ(metric("tolvane_auth_refused_total{reason=\"malformed\"}"), "1");
  EXPECT_EQ(metric("tolvane_auth_refused_total{reason=\"invalid_token\"}"), "1");
  EXPECT_EQ(metric("tolvane_auth_refused_total{reason=\"forbidden\"}"), "2");
  EXPECT_EQ(metric("tolvane_tokens"), "2");
}

TEST_F(AccessControlHttpTest, RefusedDownloadKeepsTheConnection) {
  Conn conn(s->port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send(MakeRequest("HEAD", "/artifact?id=main-1")));
  Response head = conn.Read(true);
  EXPECT_EQ(head.status, 401);
  EXPECT_EQ(head.Header("WWW-Authenticate"), "Bearer realm=\"tolvane\"");
  EXPECT_EQ(head.body, "");
  ASSERT_TRUE(conn.Send(MakeRequest("GET", "/artifact?id=main-1", bearer(readerToken))));
  Response got = conn.Read();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kept);
}

TEST_F(AccessControlHttpTest, DocumentBrowserAndProbesNeedNoToken) {
  Response doc = Roundtrip(s->port(), MakeRequest("GET", "/openapi.yaml"));
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find("securitySchemes:"), std::string::npos);
  EXPECT_NE(doc.body, ReadSourceFile("openapi.yaml"));
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("GET", "/swagger/")).status, 200);
  EXPECT_EQ(GetOnceListening(admin, "/livez").status, 200);
  EXPECT_EQ(GetOnceListening(admin, "/readyz").status, 200);
}

TEST_F(AccessControlHttpTest, SighupReadsTheFileAgain) {
  auto listening = s->WaitForMsg("tolvane listening");
  ASSERT_TRUE(listening);
  json started = *listening;
  EXPECT_EQ(started["token_file"], link);
  EXPECT_EQ(started["tokens"], 2);

  // The ci token is revoked and a new one takes its place.
  ASSERT_TRUE(s->CatchUpLog());
  size_t from = s->LogRecords().size();
  replaceFile("next " + hashOf(nextToken) + " read:main-* write:main-*\n"
              "reader " + hashOf(readerToken) + " read:*\n"
              "anonymous - read:pub-*\n");
  auto loaded = s->WaitForMsg("token file loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["level"], "INFO");
  EXPECT_EQ((*loaded)["tokens"], 3);
  EXPECT_EQ(s->RecordsSince(from).size(), 1u);
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=main-1", bearer(ciToken), "x", true)).status,
            401);
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=main-2", bearer(nextToken), "x", true)).status,
            201);
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("GET", "/artifact?id=pub-1")).status, 404);
  EXPECT_EQ(metric("tolvane_tokens"), "3");

  // A bad file keeps the entries in use.
  replaceFile("next " + hashOf(nextToken) + " read:main-*\nnext " + hashOf(ciToken) + " read:*\n");
  auto refused = s->WaitForMsg("token file not reloaded");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["level"], "ERROR");
  const std::string error = (*refused)["error"];
  EXPECT_NE(error.find("line 2: the name \"next\" was given on line 1 already"), std::string::npos) << error;
  EXPECT_EQ(error.find(hashOf(ciToken).substr(7)), std::string::npos) << error;
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=main-2", bearer(nextToken), "y", true)).status,
            200);
  EXPECT_EQ(metric("tolvane_tokens"), "3");

  // A file that is gone is as bad.
  fs::remove(link);
  s->Signal(SIGHUP);
  ASSERT_TRUE(s->WaitForRecord([](const json& r) {
    return r["msg"] == "token file not reloaded" && r["error"].get<std::string>().find("no such file") != std::string::npos;
  }));
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("GET", "/artifact?id=main-2", bearer(readerToken))).body, "y");

  // Still serving, and stops as ever.
  s->Signal(SIGTERM);
  ExitStatus st = s->Wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0);
}

TEST_F(AccessControlHttpTest, ReloadsWhileRequestsRun) {
  // Every file written here knows the ci token, so no request may ever be
  // refused, whichever table answers it.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      Conn conn(s->port());
      const std::string id = "main-load-" + std::to_string(t);
      for (int i = 0; !done.load() || i < 20; ++i) {
        const bool up = i % 2 == 0;
        if (!conn.Send(MakeRequest(up ? "POST" : "GET", "/artifact?id=" + id, bearer(ciToken), up ? "data" : "",
                                   up))) {
          wrong.fetch_add(1);
          return;
        }
        Response r = conn.Read();
        if (r.status != (up ? (i == 0 ? 201 : 200) : 200)) wrong.fetch_add(1);
        answered.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    replaceFile("ci " + hashOf(ciToken) + " read:main-* write:main-*\n" +
                (i % 2 ? "reader " + hashOf(readerToken) + " read:*\n" : std::string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(s->WaitForMsg("token file loaded"));
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(answered.load(), 80);
  for (const json& r : s->LogRecords()) EXPECT_NE(r["msg"], "token file not reloaded") << r.dump();
}

TEST_F(AccessControlHttpTest, TokensAppearInNoRecordAnswerOrMetric) {
  const std::vector<std::string> tokens = {ciToken, readerToken, unknownToken};
  std::string seen;
  for (const std::string& token : tokens) {
    for (const std::string& auth : {bearer(token), "Authorization: Basic " + token + "\r\n",
                                    "Authorization: Bearer " + token + " " + token + "\r\n"}) {
      for (const char* id : {"main-1", "main-9", "pr-1"}) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
          Response r = Roundtrip(s->port(), MakeRequest(method, std::string("/artifact?id=") + id, auth,
                                                        std::string(method) == "POST" ? "body" : "", true),
                                 std::string(method) == "HEAD");
          EXPECT_NE(r.status, 0);
          seen += r.proto + " " + std::to_string(r.status) + " " + r.reason + "\n";
          for (const auto& [k, v] : r.headers) seen += k + ": " + v + "\n";
          seen += r.body;
        }
      }
    }
  }
  ASSERT_TRUE(s->CatchUpLog());
  for (const std::string& line : s->LogLines()) seen += line + "\n";
  seen += GetOnceListening(admin, "/metrics").body;
  for (const std::string& token : tokens) {
    EXPECT_EQ(seen.find(token), std::string::npos) << token;
    EXPECT_EQ(seen.find(hashOf(token).substr(7)), std::string::npos) << token;
  }
  // The file's lines are not there either.
  std::ifstream in(first);
  for (std::string line; std::getline(in, line);) EXPECT_EQ(seen.find(line), std::string::npos) << line;
}

TEST(AccessControlStartup, BadOrMissingFileIsAnInvalidSetting) {
  TempDir files;
  const std::string good = hashOf(ciToken);
  struct {
    const char* what;
    std::string content;  // empty: no file at all
    std::string error;    // in the record's error
  } cases[] = {
      {"missing", "", "no such file or directory"},
      {"duplicate name", "a " + good + " read:*\na " + hashOf(readerToken) + " read:*\n", ": line 2: the name"},
      {"bad hash", "a sha256:xyz read:*\n", ": line 1: the hash is not"},
      {"unknown scope", "a " + good + " admin:*\n", ": line 1: field 3 is not a scope"},
  };
  for (const auto& c : cases) {
    const std::string path = files.path() + "/" + c.what;
    if (!c.content.empty()) std::ofstream(path) << c.content;
    TempDir data;
    fs::create_directories(data.path() + "/content");
    std::ofstream(data.path() + "/content/keep") << "x";
    RunResult r = RunTolvane({"tolvane", "serve"}, {{"TOLVANE_ADDR", addrOf(FreePort())},
                                                    {"TOLVANE_DIR", data.path()},
                                                    {"TOLVANE_TOKEN_FILE", path}});
    EXPECT_TRUE(r.status.exited) << c.what;
    EXPECT_EQ(r.status.code, 1) << c.what;
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    json rec = json::parse(r.err);
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["msg"], "invalid setting");
    EXPECT_EQ(rec["name"], "TOLVANE_TOKEN_FILE");
    const std::string error = rec["error"];
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(error.find(good.substr(7)), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(data.path() + "/content/keep")) << "the content directory was touched";
  }
}

// With no token file: a request with an Authorization field is answered and
// recorded exactly as the same request without one, and both as always.
TEST(AccessControlOff, AnswersRecordsAndDocumentAreUnchanged) {
  int admin = FreePort();
  auto s = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", addrOf(admin)}}});
  ASSERT_TRUE(s);
  struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* answer;  // the body the service sends back
  } requests[] = {
      // ROUND stands for an id of each round's own.
      {"POST", "/artifact?id=ROUND", "first", 201, ""},
      {"POST", "/artifact?id=ROUND", "second", 200, ""},
      {"GET", "/artifact?id=ROUND", "", 200, "second"},
      {"HEAD", "/artifact?id=ROUND", "", 200, ""},
      {"GET", "/artifact?id=nothing", "", 404, "artifact not found\n"},
      {"GET", "/artifact?id=bad.id", "", 400, "missing or invalid id\n"},
      {"POST", "/artifact?id=bad.id", "x", 400, "missing or invalid id\n"},
      {"GET", "/artifact", "", 400, "Query argument id is required, but not found\n"},
  };
  const std::vector<std::string> headers = {"", "Authorization: Bearer tlv_anything\r\n",
                                            "Authorization: Basic eDp5\r\n", "Authorization: Bearer a b\r\n"};
  std::vector<std::vector<std::string>> seen(headers.size());
  ASSERT_TRUE(s->CatchUpLog());
  for (size_t h = 0; h < headers.size(); ++h) {
    for (const auto& q : requests) {
      const bool head = std::string(q.method) == "HEAD";
      const size_t from = s->LogRecords().size();
      const std::string round = "round-" + std::to_string(h);
      std::string target = q.target;
      if (size_t at = target.find("ROUND"); at != std::string::npos) target.replace(at, 5, round);
      Response r = Roundtrip(s->port(), MakeRequest(q.method, target, headers[h], q.body, *q.body != '\0'), head);
      EXPECT_EQ(r.status, q.status) << q.method << " " << q.target << " " << headers[h];
      EXPECT_EQ(r.body, q.answer) << q.method << " " << q.target << " " << headers[h];
      // The request's record is the one after those written before it.
      ASSERT_TRUE(s->WaitForRecord([&, n = size_t{0}](const json&) mutable { return ++n > from; }));
      std::string answer = std::to_string(r.status) + "\n";
      for (const auto& [k, v] : r.headers) {
        if (k != "Date") answer += k + ": " + v + "\n";
      }
      json rec = s->RecordsSince(from).at(0);
      rec.erase("time");
      EXPECT_FALSE(rec.contains("principal"));
      if (rec.value("id", "") == round) rec["id"] = "ROUND";
      seen[h].push_back(answer + r.body + "\n" + rec.dump());
    }
  }
  for (size_t h = 1; h < headers.size(); ++h) EXPECT_EQ(seen[h], seen[0]) << headers[h];

  Response doc = Roundtrip(s->port(), MakeRequest("GET", "/openapi.yaml", headers[1]));
  EXPECT_EQ(doc.body, ReadSourceFile("openapi.yaml"));
  const std::string metrics = GetOnceListening(admin, "/metrics").body;
  EXPECT_EQ(metrics.find("tolvane_auth"), std::string::npos);
  EXPECT_EQ(metrics.find("tolvane_tokens"), std::string::npos);
  json started = *s->WaitForMsg("tolvane listening");
  EXPECT_FALSE(started.contains("token_file"));

  // SIGHUP keeps its default action: the process ends by it.
  s->Signal(SIGHUP);
  ExitStatus st = s->Wait();
  EXPECT_TRUE(st.signaled);
  EXPECT_EQ(st.signal, SIGHUP);
}

}  // namespace
}  // namespace tolvane::testing
