// The executable serving HTTPS: the settings it refuses, real clients (curl
// and Python's ssl) with a CA made for the test, large artifacts byte for
// byte, client certificates, hostile bytes on the port that leave no
// record but a count, and close_notify at shutdown.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <vector>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tls/kernel_offload.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;

struct pkiFiles {
  TempDir dir;
  TestPki pki{dir.path()};
  CertFiles server = pki.Issue("server", "localhost");
  CertFiles otherServer = pki.Issue("other-server", "localhost-two");
  CertFiles builder = pki.Issue("builder", "builder");
  TempDir strangerDir;
  TestPki strangerCA{strangerDir.path(), "stranger ca"};
  CertFiles stranger = strangerCA.Issue("stranger", "builder");
};

pkiFiles& files() {
  static pkiFiles* f = new pkiFiles();
  return *f;
}

struct shellResult {
  int exitCode = -1;
  std::string output;
};

shellResult sh(const std::string& command) {
  shellResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = pclose(p);
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::map<std::string, std::string> tlsEnv(const CertFiles& server, const std::string& clientCA = "") {
  std::map<std::string, std::string> env{{"TOLVANE_TLS_CERT_FILE", server.cert},
                                         {"TOLVANE_TLS_KEY_FILE", server.key}};
  if (!clientCA.empty()) env["TOLVANE_TLS_CLIENT_CA_FILE"] = clientCA;
  return env;
}

// curl against the service by name, with the test CA and maybe a client
// certificate; the output ends with the status code.
std::string curl(const Service& svc, const std::string& args, const CertFiles* client = nullptr) {
  const std::string port = std::to_string(svc.port());
  std::string line = "curl -sS --max-time 60 --cacert '" + files().pki.caFile() + "' --resolve localhost:" + port +
                     ":127.0.0.1 -w ' %{http_code}' ";
  if (client) line += "--cert '" + client->cert + "' --key '" + client->key + "' ";
  std::string filled = args;
  filled.replace(filled.find("URL"), 3, "https://localhost:" + port);
  return sh(line + filled).output;
}

class TlsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(files().pki.ok() && files().strangerCA.ok()) << "openssl req failed"; }
};

TEST_F(TlsServiceTest, RefusedSettingsAreInvalidAndExitOne) {
  TempDir dir;
  const std::string notPem = dir.path() + "/not.pem";
  std::ofstream(notPem) << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  const std::string missing = dir.path() + "/missing.pem";
  const CertFiles& s = files().server;
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string setting;
  } cases[] = {
      {"certificate without key", {{"TOLVANE_TLS_CERT_FILE", s.cert}}, "TOLVANE_TLS_KEY_FILE"},
      {"key without certificate", {{"TOLVANE_TLS_KEY_FILE", s.key}}, "TOLVANE_TLS_CERT_FILE"},
      {"client CA alone", {{"TOLVANE_TLS_CLIENT_CA_FILE", files().pki.caFile()}}, "TOLVANE_TLS_CLIENT_CA_FILE"},
      {"missing certificate file", {{"TOLVANE_TLS_CERT_FILE", missing}, {"TOLVANE_TLS_KEY_FILE", s.key}},
       "TOLVANE_TLS_CERT_FILE"},
      {"certificate not PEM", {{"TOLVANE_TLS_CERT_FILE", notPem}, {"TOLVANE_TLS_KEY_FILE", s.key}},
       "TOLVANE_TLS_CERT_FILE"},
      {"unreadable key (a directory)", {{"TOLVANE_TLS_CERT_FILE", s.cert}, {"TOLVANE_TLS_KEY_FILE", dir.path()}},
       "TOLVANE_TLS_KEY_FILE"},
      {"key of another certificate",
       {{"TOLVANE_TLS_CERT_FILE", s.cert}, {"TOLVANE_TLS_KEY_FILE", files().builder.key}},
       "TOLVANE_TLS_KEY_FILE"},
      {"client CA not PEM",
       {{"TOLVANE_TLS_CERT_FILE", s.cert}, {"TOLVANE_TLS_KEY_FILE", s.key}, {"TOLVANE_TLS_CLIENT_CA_FILE", notPem}},
       "TOLVANE_TLS_CLIENT_CA_FILE"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    c.env["TOLVANE_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    c.env["TOLVANE_DIR"] = data.path();
    RunResult r = RunTolvane({"tolvane", "serve"}, c.env);
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.err;
    std::istringstream lines(r.err);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << r.err;
    nlohmann::json rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["msg"], "invalid setting");
    EXPECT_EQ(rec["name"], c.setting);
    EXPECT_FALSE(rec.value("error", "").empty());
    EXPECT_FALSE(std::getline(lines, line)) << "one record only: " << r.err;
    EXPECT_TRUE(ListDir(data.path()).empty()) << "nothing on disk is touched";
  }
}

TEST_F(TlsServiceTest, StartupRecordSaysTlsAndWhichSendPath) {
  struct {
    const char* name;
    bool clientAuth;
  } cases[] = {{"server certificate only", false}, {"with client CA", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Options o;
    o.env = tlsEnv(files().server, c.clientAuth ? files().pki.caFile() : "");
    auto svc = Service::Start(o);
    ASSERT_TRUE(svc);
    auto rec = svc->WaitForMsg("tolvane listening");
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["tls"], true);
    EXPECT_EQ(rec->contains("tls_client_auth"), c.clientAuth);
    if (c.clientAuth) {
      EXPECT_EQ((*rec)["tls_client_auth"], true);
    }
    EXPECT_EQ((*rec)["tls_kernel_offload"], tls::KernelOffloadAvailable());
  }
  auto plain = Service::Start();
  ASSERT_TRUE(plain);
  auto rec = plain->WaitForMsg("tolvane listening");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->contains("tls") || rec->contains("tls_client_auth") || rec->contains("tls_kernel_offload"));
}

// 256 MiB up and down with curl over TLS, compared byte for byte.
TEST_F(TlsServiceTest, CurlMovesLargeArtifactsByteExact) {
  Service::Options o;
  o.env = tlsEnv(files().server);
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc);
  TempDir dir;
  const std::string up = dir.path() + "/up.bin", down = dir.path() + "/down.bin";
  ASSERT_EQ(sh("head -c 268435456 /dev/urandom > '" + up + "'").exitCode, 0);
  EXPECT_EQ(curl(*svc, "-X POST -T '" + up + "' 'URL/artifact?id=big'"), " 201");
  EXPECT_EQ(curl(*svc, "-o '" + down + "' 'URL/artifact?id=big'"), " 200");
  EXPECT_EQ(sh("cmp '" + up + "' '" + down + "'").exitCode, 0) << "the download differs from the upload";
  auto rec = svc->WaitForMsg("artifact downloaded");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["size_bytes"], 268435456);
}

TEST_F(TlsServiceTest, PythonSslClientUploadsAndDownloads) {
  if (sh("python3 -c 'import ssl'").exitCode != 0) GTEST_SKIP() << "python3 with ssl is not installed";
  Service::Options o;
  o.env = tlsEnv(files().server);
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc);
  const std::string script =
      "import http.client, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "c = http.client.HTTPSConnection('localhost', int(sys.argv[2]), context=ctx)\n"
      "c.request('POST', '/artifact?id=py', body=b'x' * 100000, headers={'Content-Type': 'text/plain'})\n"
      "r = c.getresponse(); r.read(); print(r.status, c.sock.version())\n"
      "c.request('GET', '/artifact?id=py')\n"
      "r = c.getresponse(); b = r.read(); print(r.status, len(b), b == b'x' * 100000, r.getheader('Content-Type'))\n";
  TempDir dir;
  std::ofstream(dir.path() + "/client.py") << script;
  // Python connects to localhost, which may come first as ::1: the service
  // listens on 127.0.0.1 only, so the name is pinned by the hosts lookup
  // order; a refused ::1 falls back to 127.0.0.1 on its own.
  shellResult r = sh("python3 '" + dir.path() + "/client.py' '" + files().pki.caFile() + "' " +
                     std::to_string(svc->port()));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "201 TLSv1.3\n200 100000 True text/plain\n");
}

TEST_F(TlsServiceTest, ClientCertificatesWithCurl) {
  Service::Options o;
  o.env = tlsEnv(files().server, files().pki.caFile());
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc);
  struct {
    const char* name;
    const CertFiles* client;
    bool served;
  } cases[] = {
      {"no certificate", nullptr, false},
      {"a certificate of another CA", &files().stranger, false},
      {"a certificate of the client CA", &files().builder, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = curl(*svc, "'URL/artifact?id=nothing-here'", c.client);
    if (c.served) {
      EXPECT_EQ(out, "artifact not found\n 404");
    } else {
      EXPECT_NE(out.substr(out.size() - 4), " 404") << out;
      EXPECT_EQ(out.substr(out.size() - 4), " 000") << out;
    }
  }
}

// Plain HTTP, garbage and silence on the TLS port: closed, no answer, no
// record; counted on the admin listener's metrics by reason.
TEST_F(TlsServiceTest, HostileBytesAreCountedNotLogged) {
  const int adminPort = FreePort();
  Service::Options o;
  o.env = tlsEnv(files().server);
  o.env["TOLVANE_ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(adminPort);
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->WaitForMsg("tolvane listening"));
  EXPECT_EQ(GetOnceListening(adminPort, "/metrics").status, 200);
  const size_t records = svc->LogRecords().size();
  for (const std::string& bytes : {MakeRequest("GET", "/artifact?id=a"), MakeRequest("GET", "/openapi.yaml"),
                                   std::string(300, '\x01')}) {
    Conn c(svc->port());
    ASSERT_TRUE(c.connected());
    c.Send(bytes);
    std::string got = c.ReadUntilClose(15s);
    EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
  }
  std::string metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = GetOnceListening(adminPort, "/metrics").body;
    if (metrics.find("tolvane_tls_handshake_failures_total{reason=\"protocol\"} 1") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(metrics.find("tolvane_tls_handshake_failures_total{reason=\"plain_http\"} 2"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tolvane_tls_handshake_failures_total{reason=\"protocol\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tolvane_tls_handshake_failures_total{reason=\"timeout\"} 0"), std::string::npos)
      << metrics;
  // A good client is served; only its request leaves a record.
  EXPECT_EQ(curl(*svc, "'URL/artifact?id=marker'"), "artifact not found\n 404");
  ASSERT_TRUE(svc->WaitForMsg("artifact download rejected: not found"));
  std::vector<nlohmann::json> since = svc->RecordsSince(records);
  ASSERT_EQ(since.size(), 1u) << since.front().dump();
  EXPECT_EQ(since[0]["id"], "marker");

  // Without TLS the family is not there at all.
  const int plainAdmin = FreePort();
  Service::Options p;
  p.env = {{"TOLVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(plainAdmin)}};
  auto plain = Service::Start(p);
  ASSERT_TRUE(plain);
  Response m = GetOnceListening(plainAdmin, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body.find("tolvane_tls"), std::string::npos);
}

// SIGHUP reads the files again: connections that begin after a good set
// see the new certificate, an open one keeps its own, requests running
// meanwhile all succeed; a bad set keeps the last good one.
TEST_F(TlsServiceTest, SighupRotatesTheFilesUnderConcurrentRequests) {
  TempDir dir;
  const CertFiles live{dir.path() + "/cert.pem", dir.path() + "/key.pem"};
  auto install = [&](const CertFiles& from) {
    ASSERT_EQ(sh("cp '" + from.cert + "' '" + live.cert + ".new' && cp '" + from.key + "' '" + live.key +
                 ".new' && mv '" + live.cert + ".new' '" + live.cert + "' && mv '" + live.key + ".new' '" +
                 live.key + "'")
                  .exitCode,
              0);
  };
  install(files().server);
  Service::Options o;
  o.env = tlsEnv(live);
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc);
  TlsClient client;
  client.caFile = files().pki.caFile();
  Conn old(svc->port(), client);
  ASSERT_TRUE(old.connected()) << old.tlsError();
  ASSERT_EQ(old.PeerName(), "localhost");

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop) {
        TlsClient c = client;
        Conn conn(svc->port(), c);
        if (conn.connected() && conn.Send(MakeRequest("GET", "/artifact?id=busy")) && conn.Read(false, 20s).status == 404) {
          ++served;
        } else {
          ++bad;
        }
      }
    });
  }
  while (served < 10) std::this_thread::sleep_for(5ms);
  install(files().otherServer);
  svc->Signal(SIGHUP);
  auto loaded = svc->WaitForMsg("tls files loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["level"], "INFO");
  const int atLoad = served;
  while (served < atLoad + 10) std::this_thread::sleep_for(5ms);
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(bad, 0);

  Conn fresh(svc->port(), client);
  ASSERT_TRUE(fresh.connected()) << fresh.tlsError();
  EXPECT_EQ(fresh.PeerName(), "localhost-two");
  ASSERT_TRUE(old.Send(MakeRequest("GET", "/artifact?id=old")));
  EXPECT_EQ(old.Read().status, 404) << "the connection open before the reload goes on";

  // A bad set: one ERROR record, and the last good files stay.
  std::ofstream(live.cert, std::ios::trunc) << "not a certificate\n";
  svc->Signal(SIGHUP);
  auto refused = svc->WaitForMsg("tls files not reloaded");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["level"], "ERROR");
  EXPECT_NE((*refused).value("error", "").find("no PEM certificate"), std::string::npos) << refused->dump();
  Conn after(svc->port(), client);
  ASSERT_TRUE(after.connected()) << after.tlsError();
  EXPECT_EQ(after.PeerName(), "localhost-two");
  EXPECT_TRUE(svc->WaitForMsg("tolvane listening")) << "still the same process";
  EXPECT_EQ(kill(svc->pid(), 0), 0);
}

// SIGTERM with an idle TLS connection: it is closed with close_notify and
// the shutdown completes at once.
TEST_F(TlsServiceTest, ShutdownSendsCloseNotifyToIdleConnections) {
  Service::Options o;
  o.env = tlsEnv(files().server);
  auto svc = Service::Start(o);
  ASSERT_TRUE(svc);
  TlsClient client;
  client.caFile = files().pki.caFile();
  Conn idle(svc->port(), client);
  ASSERT_TRUE(idle.connected()) << idle.tlsError();
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/artifact?id=none")));
  ASSERT_EQ(idle.Read().status, 404);
  svc->Signal(SIGTERM);
  EXPECT_TRUE(idle.WaitClosed(10s));
  EXPECT_TRUE(idle.GotCloseNotify());
  ExitStatus st = svc->Wait();
  EXPECT_TRUE(st.exited && st.code == 0);
  EXPECT_TRUE(svc->WaitForMsg("shutdown complete"));
}

}  // namespace
}  // namespace tolvane::testing
