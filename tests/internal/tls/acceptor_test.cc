// The HTTP server over the TLS acceptor, in this process: the framing
// cases and pipelining over TLS, the files it refuses, client
// certificates, replacing the files while connections are open, and
// handshakes that fail (plain HTTP, garbage, a silent or vanishing client),
// which must close the connection, free its worker and be counted.
#include "internal/tls/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tls/kernel_offload.h"
#include "tests/support/http_cases.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace tolvane::tls {
namespace {

using namespace std::chrono_literals;
using testing::CertFiles;
using testing::Conn;
using testing::MakeRequest;
using testing::Response;
using testing::TlsClient;

// One CA and its certificates for the whole file: making keys is the slow
// part.
struct pkiFiles {
  testing::TempDir dir;
  testing::TestPki pki{dir.path()};
  CertFiles serverOne = pki.Issue("server-one", "server-one");
  CertFiles serverTwo = pki.Issue("server-two", "server-two");
  CertFiles builder = pki.Issue("builder", "builder");
  testing::TempDir otherDir;
  testing::TestPki otherCA{otherDir.path(), "another ca"};
  CertFiles stranger = otherCA.Issue("stranger", "builder");
};

pkiFiles& files() {
  static pkiFiles* f = new pkiFiles();
  return *f;
}

class TlsServerTest : public testing::HttpServerTest {
 protected:
  void SetUp() override { ASSERT_TRUE(files().pki.ok() && files().otherCA.ok()) << "openssl req failed"; }

  // Serves handler over TLS with serverOne's files, and clientCA when set.
  void StartTls(http::Handler handler, const std::string& clientCA = "") {
    Acceptor::LoadFailure loaded = acceptor.Load(files().serverOne.cert, files().serverOne.key, clientCA);
    ASSERT_FALSE(loaded.err) << loaded.err.Text();
    transport = &acceptor;
    Start(std::move(handler));
  }

  TlsClient client(const CertFiles* mine = nullptr) const {
    TlsClient c;
    c.caFile = files().pki.caFile();
    if (mine) {
      c.certFile = mine->cert;
      c.keyFile = mine->key;
    }
    return c;
  }

  uint64_t failed(HandshakeFailure reason) const { return acceptor.Failures().Value(reason); }

  Acceptor acceptor{false};
};

void echoPath(http::ResponseWriter& w, http::Request& r) { w.Write("path " + r.url.path); }

TEST_F(TlsServerTest, FramingCasesAnswerAsOverPlainTcp) {
  std::vector<testing::FramingCase> cases = testing::ResponseFramingCases();
  std::atomic<size_t> current{0};
  StartTls([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/ping") {
      w.Write("pong");
      return;
    }
    cases[current].respond(w);
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const testing::FramingCase& c = cases[i];
    SCOPED_TRACE(c.name);
    current = i;
    Conn conn(port, client());
    ASSERT_TRUE(conn.connected()) << conn.tlsError();
    ASSERT_TRUE(conn.Send(c.request));
    Response r = conn.Read(c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.body, c.body);
    if (c.closes) {
      EXPECT_TRUE(conn.WaitClosed());
      continue;
    }
    std::string next = c.request.find("HTTP/1.0") != std::string::npos
                           ? "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                           : MakeRequest("GET", "/ping");
    ASSERT_TRUE(conn.Send(next));
    EXPECT_EQ(conn.Read().body, "pong");
  }
}

// Requests sent in one go, more of them than one record holds: the ones the
// library has already decrypted must be served without waiting for more
// bytes from the client, which sends none.
TEST_F(TlsServerTest, PipelinedRequestsBeyondOneRecordAreAllAnswered) {
  StartTls(echoPath);
  Conn conn(port, client());
  ASSERT_TRUE(conn.connected()) << conn.tlsError();
  std::string burst;
  const int count = 400;  // about 40 KiB of heads
  for (int i = 0; i < count; ++i) burst += MakeRequest("GET", "/r" + std::to_string(i), "X-Pad: " + std::string(60, 'p') + "\r\n");
  ASSERT_TRUE(conn.Send(burst));
  for (int i = 0; i < count; ++i) {
    Response r = conn.Read(false, 10s);
    ASSERT_EQ(r.body, "path /r" + std::to_string(i)) << "answer " << i;
  }
}

TEST_F(TlsServerTest, BodiesCrossEncryptedBothWays) {
  StartTls([](http::ResponseWriter& w, http::Request& r) {
    testing::BodyResult body = testing::ReadAll(r);
    w.Write(std::to_string(body.data.size()) + ":" + std::string(body.data.rbegin(), body.data.rend()));
  });
  Conn conn(port, client());
  ASSERT_TRUE(conn.connected()) << conn.tlsError();
  for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16385}, size_t{300000}}) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    ASSERT_TRUE(conn.Send(MakeRequest("POST", "/up", "", body, true)));
    Response r = conn.Read();
    EXPECT_EQ(r.body, std::to_string(size) + ":" + std::string(body.rbegin(), body.rend())) << size;
  }
}

TEST_F(TlsServerTest, TlsTwelveAndThirteenAreSpoken) {
  StartTls(echoPath);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClient c = client();
    c.maxVersion = version;
    Conn conn(port, c);
    ASSERT_TRUE(conn.connected()) << version << ": " << conn.tlsError();
    ASSERT_TRUE(conn.Send(MakeRequest("GET", "/v")));
    EXPECT_EQ(conn.Read().body, "path /v") << version;
  }
}

TEST_F(TlsServerTest, RefusedFilesNameTheFileAndKeepTheLoadedOnes) {
  testing::TempDir dir;
  const std::string notPem = dir.path() + "/not.pem";
  std::ofstream(notPem) << "this is no certificate\n";
  const std::string missing = dir.path() + "/missing.pem";
  const CertFiles& one = files().serverOne;
  const CertFiles& two = files().serverTwo;
  struct {
    const char* name;
    std::string cert, key, ca;
    Acceptor::File file;
    std::string textHas;
  } cases[] = {
      {"missing certificate", missing, one.key, "", Acceptor::File::Cert, "no such file"},
      {"certificate not PEM", notPem, one.key, "", Acceptor::File::Cert, "no PEM certificate"},
      {"a key in place of the certificate", one.key, one.key, "", Acceptor::File::Cert, "no PEM certificate"},
      {"missing key", one.cert, missing, "", Acceptor::File::Key, "no such file"},
      {"key not PEM", one.cert, notPem, "", Acceptor::File::Key, "no PEM private key"},
      {"key of another certificate", one.cert, two.key, "", Acceptor::File::Key, "does not match"},
      {"missing client CA", one.cert, one.key, missing, Acceptor::File::ClientCA, "no such file"},
      {"client CA not PEM", one.cert, one.key, notPem, Acceptor::File::ClientCA, "no PEM certificate"},
  };
  StartTls(echoPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Acceptor::LoadFailure f = acceptor.Load(c.cert, c.key, c.ca);
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.file, c.file);
    EXPECT_NE(f.err.Text().find(c.textHas), std::string::npos) << f.err.Text();
    // Still the files loaded first.
    Conn conn(port, client());
    ASSERT_TRUE(conn.connected()) << conn.tlsError();
    EXPECT_EQ(conn.PeerName(), "server-one");
  }
}

// What a handler sees of the client's certificate, and which clients the
// handshake lets in, with and without a client CA.
TEST_F(TlsServerTest, ClientCertificatesMatrix) {
  const CertFiles& builder = files().builder;
  const CertFiles& stranger = files().stranger;
  const CertFiles selfSigned = files().pki.SelfSigned("self", "builder");
  ASSERT_TRUE(files().pki.ok());
  struct {
    const char* name;
    bool requireCA;
    const CertFiles* presented;
    bool connects;
    std::string seenName;
  } cases[] = {
      {"no CA, no certificate", false, nullptr, true, ""},
      {"no CA: a certificate is not asked for", false, &builder, true, ""},
      {"CA, no certificate", true, nullptr, false, ""},
      {"CA, a certificate of another CA", true, &stranger, false, ""},
      {"CA, a self-signed certificate", true, &selfSigned, false, ""},
      {"CA, a certificate it issued", true, &builder, true, "builder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Acceptor::LoadFailure loaded =
        acceptor.Load(files().serverOne.cert, files().serverOne.key, c.requireCA ? files().pki.caFile() : "");
    ASSERT_FALSE(loaded.err) << loaded.err.Text();
    if (!server) {
      transport = &acceptor;
      Start([](http::ResponseWriter& w, http::Request& r) { w.Write("name=" + r.peerCertificateName); });
    }
    const uint64_t before = failed(HandshakeFailure::ClientCertificate);
    Conn conn(port, client(c.presented));
    bool answered = false;
    if (conn.connected() && conn.Send(MakeRequest("GET", "/"))) {
      Response r = conn.Read(false, 5s);
      answered = r.status == 200;
      if (answered) {
        EXPECT_EQ(r.body, "name=" + c.seenName);
      }
    }
    EXPECT_EQ(answered, c.connects) << conn.tlsError();
    if (!c.connects) {
      // The server's count may come a moment after the client's failure.
      for (int i = 0; i < 200 && failed(HandshakeFailure::ClientCertificate) == before; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(failed(HandshakeFailure::ClientCertificate), before + 1);
    }
  }
}

// New files serve the connections that begin after the load; one open
// before it goes on with the certificate it began with, under concurrent
// requests on both.
TEST_F(TlsServerTest, LoadedFilesServeNewConnectionsWhileOpenOnesKeepTheirs) {
  StartTls(echoPath);
  Conn old(port, client());
  ASSERT_TRUE(old.connected()) << old.tlsError();
  ASSERT_EQ(old.PeerName(), "server-one");

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        Conn c(port, client());
        if (!c.connected() || !c.Send(MakeRequest("GET", "/busy")) || c.Read(false, 10s).body != "path /busy") {
          ++bad;
        } else {
          ++served;
        }
      }
    });
  }
  while (served < 20) std::this_thread::sleep_for(1ms);
  Acceptor::LoadFailure loaded = acceptor.Load(files().serverTwo.cert, files().serverTwo.key, "");
  ASSERT_FALSE(loaded.err) << loaded.err.Text();
  const int servedAtLoad = served;
  while (served < servedAtLoad + 20) std::this_thread::sleep_for(1ms);
  stop = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(bad, 0);

  Conn fresh(port, client());
  ASSERT_TRUE(fresh.connected()) << fresh.tlsError();
  EXPECT_EQ(fresh.PeerName(), "server-two");
  ASSERT_TRUE(old.Send(MakeRequest("GET", "/old")));
  EXPECT_EQ(old.Read().body, "path /old");
}

// Handshakes that cannot finish: the connection closes without an answer
// and without a record, is counted by reason, and its worker is free again
// (a good client is still served at once by a server with a single
// connection's worth of patience).
TEST_F(TlsServerTest, FailedHandshakesCloseCountAndFreeTheWorker) {
  startTimeout = 1500ms;
  StartTls(echoPath);
  // The first bytes of a real ClientHello, for the truncated case.
  std::string helloStart("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct {
    const char* name;
    std::string send;
    bool closeAfter;  // the client goes away after sending
    HandshakeFailure reason;
  } cases[] = {
      {"plain HTTP", MakeRequest("GET", "/"), false, HandshakeFailure::PlainHttp},
      {"plain HTTP upload", MakeRequest("POST", "/artifact?id=a", "", "body", true), false,
       HandshakeFailure::PlainHttp},
      {"garbage", std::string(64, '\x07'), false, HandshakeFailure::Protocol},
      {"a record of unknown type", std::string("\x99\x03\x03\x00\x05hello", 10), false, HandshakeFailure::Protocol},
      {"truncated hello, then gone", helloStart, true, HandshakeFailure::Closed},
      {"connect and go", "", true, HandshakeFailure::Closed},
      {"truncated hello, then silence", helloStart, false, HandshakeFailure::Timeout},
      {"silence", "", false, HandshakeFailure::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = failed(c.reason);
    Conn raw(port);
    ASSERT_TRUE(raw.connected());
    if (!c.send.empty()) {
      ASSERT_TRUE(raw.Send(c.send));
    }
    if (c.closeAfter) {
      raw.Close();
    } else {
      // Closed by the server, with at most an alert: never an HTTP answer.
      std::string got = raw.ReadUntilClose(10s);
      EXPECT_EQ(got.find("HTTP/"), std::string::npos) << got;
    }
    for (int i = 0; i < 500 && failed(c.reason) == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(failed(c.reason), before + 1);
    Conn good(port, client());
    ASSERT_TRUE(good.connected()) << good.tlsError();
    ASSERT_TRUE(good.Send(MakeRequest("GET", "/after")));
    EXPECT_EQ(good.Read(false, 5s).body, "path /after");
  }
}

// Silent connections are closed by the bound even when many arrive at once,
// and while they wait the server serves others.
TEST_F(TlsServerTest, SilentConnectionsAreClosedByTheBoundWhileOthersAreServed) {
  startTimeout = 1s;
  StartTls(echoPath);
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(silent.back()->connected());
  }
  Conn good(port, client());
  ASSERT_TRUE(good.connected()) << good.tlsError();
  ASSERT_TRUE(good.Send(MakeRequest("GET", "/meanwhile")));
  EXPECT_EQ(good.Read(false, 5s).body, "path /meanwhile");
  for (auto& c : silent) EXPECT_TRUE(c->WaitClosed(15s));
  for (int i = 0; i < 500 && failed(HandshakeFailure::Timeout) < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failed(HandshakeFailure::Timeout), 20u);
}

// At shutdown an idle connection is told with close_notify; one in the
// middle of a request finishes it first.
TEST_F(TlsServerTest, ShutdownSaysCloseNotifyToIdleConnections) {
  StartTls(echoPath);
  Conn idle(port, client());
  ASSERT_TRUE(idle.connected()) << idle.tlsError();
  ASSERT_TRUE(idle.Send(MakeRequest("GET", "/once")));
  ASSERT_EQ(idle.Read().body, "path /once");
  EXPECT_TRUE(Stop().ok());
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(idle.GotCloseNotify());
}

TEST(KernelOffloadTest, UlpListNamesTls) {
  struct {
    const char* list;
    bool has;
  } cases[] = {
      {"", false}, {"mptcp", false}, {"mptcp\n", false}, {"tls", true}, {"mptcp tls\n", true},
      {"tls mptcp", true}, {"ktls", false}, {"tlsx", false}, {"espintcp\ttls", true},
  };
  for (const auto& c : cases) EXPECT_EQ(UlpListHasTls(c.list), c.has) << c.list;
}

}  // namespace
}  // namespace tolvane::tls
