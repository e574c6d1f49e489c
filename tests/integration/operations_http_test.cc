// The operator's settings seen from outside: the start-up record, refused
// settings, the upload limits on the wire (answers before the body, chunked
// bodies cut off, connections closed) and the admin listener's probes
// through a graceful shutdown.
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Parses with ordered_json so the keys come back in the order the log line wrote them, which lets
// tests compare a record's layout and not just its contents; a line that is not JSON throws and
// fails the test.
std::vector<std::string> keysOf(const std::string& line) {
  std::vector<std::string> keys;
  ordered_json record = ordered_json::parse(line);
  for (auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

std::string addrOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// Polls the content directory every 5 ms for up to 10 s for a name starting with id + ".tmp-",
// which shows that the service has begun writing that upload; the error_code overload means a
// missing directory just yields no entries.
bool waitForTempFile(const Service& s, const std::string& id) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.ContentDir(), ec)) {
      // rfind with position 0 can only match at the start, so this is a prefix test:
      // "slow.tmp-abc" matches the id "slow".
      if (e.path().filename().string().rfind(id + ".tmp-", 0) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Three starts show that a setting set to an empty value counts as unset. The start-up record then
// gains one key per setting that is set, after swagger_ui, in the order admin_addr,
// max_artifact_bytes, max_store_bytes.
TEST(OperationsStartup, RecordIsUnchangedWithoutSettingsAndNamesThoseSet) {
  {
    // Set but empty is off.
    auto s = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", ""},
                                     {"TOLVANE_MAX_ARTIFACT_BYTES", ""},
                                     {"TOLVANE_MAX_STORE_BYTES", ""}}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WaitForMsg("tolvane listening"));
    // LogLines()[0] is the start-up record.
    EXPECT_EQ(keysOf(s->LogLines()[0]),
              (std::vector<std::string>{"time", "level", "msg", "version", "addr", "dir", "swagger_ui"}));
    // No limit: a body larger than any small limit is stored as before.
    Response up = Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=big", "", std::string(300000, 'b'), true));
    EXPECT_EQ(up.status, 201);
    EXPECT_EQ(up.body, "");
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Wait().code, 0);
  }
  {
    int admin = FreePort();
    // "007" is accepted and logged as the number 7; the largest int64, 9223372036854775807, is
    // accepted as a store limit.
    auto s = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", addrOf(admin)},
                                     {"TOLVANE_MAX_ARTIFACT_BYTES", "007"},
                                     {"TOLVANE_MAX_STORE_BYTES", "9223372036854775807"}}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WaitForMsg("tolvane listening"));
    const std::string line = s->LogLines()[0];
    EXPECT_EQ(keysOf(line), (std::vector<std::string>{"time", "level", "msg", "version", "addr", "dir", "swagger_ui",
                                                      "admin_addr", "max_artifact_bytes", "max_store_bytes"}));
    // One exact substring checks the values, that they are JSON numbers rather than quoted
    // strings, and that max_store_bytes is the record's last key.
    EXPECT_NE(line.find(",\"admin_addr\":\"" + addrOf(admin) +
                        "\",\"max_artifact_bytes\":7,\"max_store_bytes\":9223372036854775807}"),
              std::string::npos)
        << line;
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Wait().code, 0);
  }
  {
    // Only one set: only it appears.
    auto s = Service::Start({.env = {{"TOLVANE_MAX_STORE_BYTES", "100"}}});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WaitForMsg("tolvane listening"));
    EXPECT_EQ(keysOf(s->LogLines()[0]), (std::vector<std::string>{"time", "level", "msg", "version", "addr", "dir",
                                                                  "swagger_ui", "max_store_bytes"}));
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Wait().code, 0);
  }
}

// Each refused value (zero, a unit suffix, a negative, int64 max + 1, a leading space, a fraction)
// must end the run with exit code 1 and one ERROR record on stderr. A file placed beforehand in
// content/ must still exist afterwards.
TEST(OperationsStartup, RefusedSettingsEndTheProcessBeforeTheDisk) {
  struct {
    const char* name;
    const char* value;
  } cases[] = {
      {"TOLVANE_MAX_ARTIFACT_BYTES", "0"},  {"TOLVANE_MAX_ARTIFACT_BYTES", "1k"},
      {"TOLVANE_MAX_ARTIFACT_BYTES", "-1"}, {"TOLVANE_MAX_STORE_BYTES", "9223372036854775808"},
      {"TOLVANE_MAX_STORE_BYTES", " 10"},   {"TOLVANE_MAX_STORE_BYTES", "1.5"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() + "/content");
    std::ofstream(dir.path() + "/content/keep") << "x";
    RunResult r = RunTolvane({"tolvane", "serve"},
                             {{"TOLVANE_ADDR", addrOf(FreePort())}, {"TOLVANE_DIR", dir.path()}, {c.name, c.value}});
    EXPECT_TRUE(r.status.exited) << c.name << "=" << c.value;
    EXPECT_EQ(r.status.code, 1) << c.name << "=" << c.value;
    // Exactly one newline means exactly one record; the substr drops that trailing newline before
    // parsing.
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    std::string line = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(keysOf(line), (std::vector<std::string>{"time", "level", "msg", "name", "error"})) << line;
    json rec = json::parse(line);
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["msg"], "invalid setting");
    EXPECT_EQ(rec["name"], c.name);
    // The error text must quote the refused value verbatim, e.g. " 10" with its leading space.
    EXPECT_NE(rec["error"].get<std::string>().find(c.value), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(dir.path() + "/content/keep")) << "the content directory was touched";
  }
}

// Runs with a 100000-byte artifact limit and a 250000-byte store limit. SetUp stores 90000 bytes
// under id "kept" with its own Content-Type, so each test can try refused overwrites of "kept" and
// then check that it survived.
class OperationsLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", addrOf(admin)},
                                {"TOLVANE_MAX_ARTIFACT_BYTES", "100000"},
                                {"TOLVANE_MAX_STORE_BYTES", "250000"}}});
    ASSERT_TRUE(s);
    Response first = Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=kept", "Content-Type: text/x-kept\r\n",
                                                      kept, true));
    ASSERT_EQ(first.status, 201);
  }
  // Besides the content, no ".tmp-" file may remain, so a refused upload must leave no partial
  // file in the content directory.
  void expectKeptWhole() {
    Response got = Roundtrip(s->port(), MakeRequest("GET", "/artifact?id=kept"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("Content-Type"), "text/x-kept");
    EXPECT_EQ(got.body, kept);
    for (const auto& e : fs::directory_iterator(s->ContentDir())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "a temporary file stays";
    }
  }
  std::string metric(const std::string& sample) { return MetricSample(admin, sample); }

  // kept and admin are declared before s, so both are initialised by the time SetUp starts the
  // service with them.
  const std::string kept = std::string(90000, 'k');
  int admin = FreePort();
  std::unique_ptr<Service> s;
};

TEST_F(OperationsLimitsTest, DeclaredLengthOverALimitIsAnsweredBeforeTheBody) {
  struct {
    const char* what;
    const char* length;
    const char* expect;
    int status;
    const char* body;
  } cases[] = {
      {"too large, waiting for 100 Continue", "100001", "Expect: 100-continue\r\n", 413, "artifact too large\n"},
      {"too large, body on its way", "5000000", "", 413, "artifact too large\n"},
      // Within the artifact limit, but not beside what the store holds.
      {"store full, waiting for 100 Continue", "99999", "Expect: 100-continue\r\n", 507, "insufficient storage\n"},
  };
  // Fill the store so that 99999 more do not fit: 90000 + 90000 + 99999 > 250000.
  ASSERT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=filler", "", std::string(90000, 'f'), true)).status,
            201);
  for (const auto& c : cases) {
    Conn conn(s->port());
    ASSERT_TRUE(conn.connected());
    std::string head = std::string("POST /artifact?id=kept HTTP/1.1\r\nHost: x\r\nContent-Length: ") + c.length +
                       "\r\n" + c.expect + "\r\n";
    // Without an Expect header, 1000 bytes of body follow the head so the body is already
    // arriving; with one, only the head is sent.
    ASSERT_TRUE(conn.Send(head + (c.expect[0] ? "" : std::string(1000, 'x'))));
    // The answer comes while the client still holds (most of) the body:
    // the final status, never "100 Continue" first.
    Response r = conn.Read(false, std::chrono::seconds(10));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(r.Header("Connection"), "close") << c.what;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    // The service closes the connection rather than read the rest of the declared body.
    EXPECT_TRUE(conn.WaitClosed()) << c.what;
  }
  // Overwriting filler with an empty body answers 200 and frees its 90000 bytes, so stored bytes
  // fall back to kept's 90000.
  ASSERT_EQ(Roundtrip(s->port(), MakeRequest("POST", "/artifact?id=filler", "", "", true)).status, 200);
  expectKeptWhole();
  // Only the three cases above have been refused at this point: two as too large, one as store
  // full.
  EXPECT_EQ(metric("tolvane_uploads_refused_total{reason=\"too_large\"}"), "2");
  EXPECT_EQ(metric("tolvane_uploads_refused_total{reason=\"store_full\"}"), "1");
  EXPECT_EQ(metric("tolvane_stored_bytes"), "90000");

  // curl with its own Expect: 100-continue (for a body over 1 MiB) gets the
  // answer at once and sends none of the body.
  TempDir dir;
  // 2 << 20 is 2 MiB.
  std::ofstream(dir.path() + "/big") << std::string(2 << 20, 'z');
  std::string cmd = "curl -s -o /dev/null -w '%{http_code} %{size_upload}' -T " + dir.path() +
                    "/big -X POST 'http://127.0.0.1:" + std::to_string(s->port()) + "/artifact?id=kept'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  size_t n = std::fread(out, 1, sizeof out - 1, p);
  ASSERT_EQ(::pclose(p), 0) << cmd;
  // "413 0" is the status followed by curl's size_upload, so no body byte went out.
  EXPECT_EQ(std::string(out, n), "413 0");
  expectKeptWhole();
}

TEST_F(OperationsLimitsTest, ChunkedBodyIsCutOffOnceItPassesTheLimit) {
  Conn conn(s->port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("POST /artifact?id=kept HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // 4 KiB chunks, one after another, until the service answers: it must
  // answer soon after 100000 bytes, long before the 1 MiB this would send.
  const std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
  int sent = 0;
  for (; sent < 256; ++sent) {
    if (!conn.Send(chunk)) break;
    pollfd pfd{conn.fd(), POLLIN, 0};
    // Below 100000 bytes the poll does not wait. Past it (from the 25th chunk, 25 × 4096 = 102400)
    // it waits 20 ms per chunk for the answer. A failed Send, as after the service closes, also
    // ends the loop.
    if (::poll(&pfd, 1, sent * 4096 > 100000 ? 20 : 0) > 0) break;
  }
  // The bound allows 64 chunks of slack, i.e. fewer than 100000 + 262144 = 362144 bytes sent.
  EXPECT_LT(sent * 4096, 100000 + 64 * 4096) << "the service read on well past the limit";
  Response r = conn.Read(false, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "artifact too large\n");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(conn.WaitClosed());
  expectKeptWhole();
  auto rec = s->WaitForMsg("artifact upload rejected: too large");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["id"], "kept");
  EXPECT_EQ((*rec)["limit_bytes"], 100000);
  EXPECT_EQ(metric("tolvane_stored_bytes"), "90000");
  // A refused upload must not stay counted as in progress.
  EXPECT_EQ(metric("tolvane_uploads_in_progress"), "0");
}

// Covers both listeners and shutdown. The admin listener serves /readyz, /livez and /metrics but
// not the API's routes, and the API listener does not serve /metrics. During a graceful shutdown
// /readyz turns 503 while /livez stays 200.
TEST(OperationsAdmin, ProbesThroughAGracefulShutdown) {
  int admin = FreePort();
  auto s = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", addrOf(admin)}}});
  ASSERT_TRUE(s);
  Response ready = GetOnceListening(admin, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");
  EXPECT_EQ(ready.Header("Content-Type"), "text/plain; charset=utf-8");
  Response live = GetOnceListening(admin, "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  EXPECT_EQ(GetOnceListening(admin, "/").status, 404);
  EXPECT_EQ(GetOnceListening(admin, "/artifact?id=a").status, 404) << "the API's routes are not on the admin listener";
  EXPECT_EQ(Roundtrip(s->port(), MakeRequest("GET", "/metrics")).status, 404) << "nor the admin routes on the API's";
  // That connection closes after its answer, once the client has it all; on
  // a loaded machine that can take a moment, and the count below is exact.
  for (int i = 0; i < 200; ++i) {
    if (GetOnceListening(admin, "/metrics").body.find("\ntolvane_http_connections 0\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Marks where the log stood, so only later records are compared at the end.
  size_t records = s->LogRecords().size();
  // An upload in progress keeps the shutdown waiting.
  Conn upload(s->port());
  // Content-Length says 10 but only 5 bytes go out, so the upload stays open and holds up the
  // shutdown.
  ASSERT_TRUE(upload.Send("POST /artifact?id=slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
  // SIGTERM is sent only once the upload has a temporary file, so it is certainly under way.
  ASSERT_TRUE(waitForTempFile(*s, "slow"));
  s->Signal(SIGTERM);
  ASSERT_TRUE(s->WaitForMsg("shutting down, waiting for active connections to finish"));
  Response draining = GetOnceListening(admin, "/readyz");
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "shutting down\n");
  EXPECT_EQ(GetOnceListening(admin, "/livez").status, 200);
  Response metrics = GetOnceListening(admin, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("\ntolvane_uploads_in_progress 1\n"), std::string::npos) << metrics.body;
  // The gauge reads 1 even while it is fetched over the admin listener: it counts the held upload
  // connection only.
  EXPECT_NE(metrics.body.find("\ntolvane_http_connections 1\n"), std::string::npos) << metrics.body;
  EXPECT_EQ(metrics.body.find("code=\"200\""), std::string::npos) << "admin requests are not counted";

  // The last 5 bytes complete the declared 10, after which the upload is answered 201 and the
  // drained process exits 0.
  ASSERT_TRUE(upload.Send("67890"));
  EXPECT_EQ(upload.Read().status, 201);
  EXPECT_EQ(s->Wait().code, 0);
  // The probes wrote no records: only the upload's and the shutdown's.
  std::vector<std::string> msgs;
  for (const json& r : s->RecordsSince(records)) msgs.push_back(r["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"shutting down, waiting for active connections to finish",
                                            "artifact uploaded", "shutdown complete"}));
}

TEST(OperationsAdmin, AnAdminAddressInUseEndsTheProcess) {
  int api = FreePort();
  // The same address for both listeners makes the admin bind fail after the API listener is up.
  // waitReady is false because the process exits.
  auto s = Service::Start({.env = {{"TOLVANE_ADDR", addrOf(api)}, {"TOLVANE_ADMIN_ADDR", addrOf(api)}},
                           .waitReady = false});
  ASSERT_TRUE(s);
  ExitStatus st = s->Wait(std::chrono::seconds(20));
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 1);
  auto records = s->LogRecords();
  // The record order shows that the API listener logs "tolvane listening" before the admin bind
  // fails and "server exited" follows.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "tolvane listening");
  EXPECT_EQ(records[1]["msg"], "server exited");
  EXPECT_NE(records[1]["error"].get<std::string>().find("address already in use"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::testing
