// Client certificates as credentials, seen from outside: over mutual TLS a
// certificate whose name an x509 entry holds gets that entry's scopes, a
// token beside it decides alone, a certificate no entry names is as no
// credential at all; a listener that verifies no certificate (TLS without
// a client CA, plain HTTP) never lets a request claim a name; SIGHUP reads
// the token file and the TLS files again in one process.
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/token.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace tolvane::testing {
namespace {

const std::string readerToken = "tlv_reader-token";
const std::string unknownToken = "tlv_unknown-token";

constexpr const char* challenge = "Bearer realm=\"tolvane\"";
constexpr const char* invalidChallenge = "Bearer realm=\"tolvane\", error=\"invalid_token\"";
constexpr const char* scopeChallenge = "Bearer realm=\"tolvane\", error=\"insufficient_scope\"";

struct pkiFiles {
  TempDir dir;
  TestPki pki{dir.path()};
  CertFiles server = pki.Issue("server", "localhost");
  CertFiles builder = pki.Issue("builder", "builder");
  CertFiles viewer = pki.Issue("viewer", "viewer");
  CertFiles stranger = pki.Issue("stranger", "stranger");
  CertFiles reader = pki.Issue("reader", "reader");  // named as the token's entry
};

pkiFiles& files() {
  static pkiFiles* f = new pkiFiles();
  return *f;
}

std::string tokenFileText() {
  return "reader " + access::TokenHash(readerToken).value + " read:*\n" +
         "builder x509 read:main-* write:main-*\n"
         "viewer x509 read:main-*\n"
         "anonymous - read:pub-*\n";
}

std::string bearer(const std::string& token) {
  return token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
}

class CertificateAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files().pki.ok()) << "openssl req failed";
    tokenFile = dir.path() + "/tokens";
    std::ofstream(tokenFile) << tokenFileText();
  }

  std::unique_ptr<Service> start(bool tls, bool clientAuth) {
    Service::Options o;
    o.env["TOLVANE_TOKEN_FILE"] = tokenFile;
    if (tls) {
      o.env["TOLVANE_TLS_CERT_FILE"] = files().server.cert;
      o.env["TOLVANE_TLS_KEY_FILE"] = files().server.key;
    }
    if (clientAuth) o.env["TOLVANE_TLS_CLIENT_CA_FILE"] = files().pki.caFile();
    return Service::Start(o);
  }

  struct answer {
    Response response;
    nlohmann::json record;  // the request's record, found by its id
  };

  // One request on a connection of its own, over TLS with client's
  // certificate when client is set, and the record it left.
  answer ask(const Service& s, const CertFiles* client, bool tls, const std::string& method, const std::string& id,
             const std::string& token, const std::string& extraHeaders = "") {
    TlsClient c;
    c.caFile = files().pki.caFile();
    if (client) {
      c.certFile = client->cert;
      c.keyFile = client->key;
    }
    std::unique_ptr<Conn> conn = tls ? std::make_unique<Conn>(s.port(), c) : std::make_unique<Conn>(s.port());
    answer a;
    // Records of this id from earlier requests are passed over.
    size_t earlier = 0;
    for (const nlohmann::json& j : s.LogRecords()) earlier += j.value("id", "") == id;
    EXPECT_TRUE(conn->connected()) << conn->tlsError();
    if (!conn->connected()) return a;
    const std::string target = "/artifact?id=" + id;
    const std::string headers = bearer(token) + extraHeaders;
    EXPECT_TRUE(conn->Send(method == "POST" ? MakeRequest("POST", target, headers, "uploaded " + id, true)
                                            : MakeRequest(method, target, headers)));
    a.response = conn->Read(method == "HEAD");
    size_t seen = 0;
    auto record = s.WaitForRecord([&](const nlohmann::json& j) { return j.value("id", "") == id && ++seen > earlier; });
    EXPECT_TRUE(record) << "no record for " << id;
    if (record) a.record = *record;
    return a;
  }

  TempDir dir;
  std::string tokenFile;
};

TEST_F(CertificateAccessTest, MutualTlsMatrix) {
  auto s = start(true, true);
  ASSERT_TRUE(s);
  const pkiFiles& f = files();
  struct {
    const char* name;
    const CertFiles* client;
    std::string token;
    const char* method;
    const char* id;  // each case its own, so that its record is found by it
    int status;
    const char* body;
    const char* challenge;  // WWW-Authenticate; empty for none
    const char* principal;  // in the record; empty for none
  } cases[] = {
      {"x509 entry that may write", &f.builder, "", "POST", "main-a", 201, "", "", "builder"},
      {"x509 entry that may read", &f.viewer, "", "GET", "main-b", 404, "artifact not found\n", "", "viewer"},
      {"x509 entry that may read, HEAD", &f.viewer, "", "HEAD", "main-c", 404, "", "", "viewer"},
      {"x509 entry without write", &f.viewer, "", "POST", "main-d", 403, "forbidden\n", scopeChallenge, "viewer"},
      {"x509 entry, another prefix", &f.builder, "", "GET", "pr-e", 403, "forbidden\n", scopeChallenge, "builder"},
      {"x509 entry, where anonymous may read", &f.viewer, "", "GET", "pub-f", 403, "forbidden\n", scopeChallenge,
       "viewer"},
      {"certificate no entry names", &f.stranger, "", "GET", "main-g", 401, "authentication required\n", challenge,
       ""},
      {"certificate no entry names, where anonymous may read", &f.stranger, "", "GET", "pub-h", 404,
       "artifact not found\n", "", "anonymous"},
      {"certificate named as a token's entry", &f.reader, "", "GET", "main-i", 401, "authentication required\n",
       challenge, ""},
      {"token beside a certificate that may write", &f.builder, readerToken, "POST", "main-j", 403, "forbidden\n",
       scopeChallenge, "reader"},
      {"token beside a certificate without the scope", &f.viewer, readerToken, "GET", "pr-k", 404,
       "artifact not found\n", "", "reader"},
      {"unknown token beside a certificate", &f.builder, unknownToken, "GET", "main-l", 401, "invalid token\n",
       invalidChallenge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = ask(*s, c.client, true, c.method, c.id, c.token);
    EXPECT_EQ(a.response.status, c.status);
    EXPECT_EQ(a.response.body, c.body);
    EXPECT_EQ(a.response.Header("WWW-Authenticate"), c.challenge);
    if (*c.principal) {
      EXPECT_EQ(a.record.value("principal", ""), c.principal) << a.record.dump();
    } else {
      EXPECT_FALSE(a.record.contains("principal")) << a.record.dump();
    }
  }

  // What the certificate uploaded is there, for a certificate that may read.
  answer got = ask(*s, &f.viewer, true, "GET", "main-a", "");
  EXPECT_EQ(got.response.status, 200);
  EXPECT_EQ(got.response.body, "uploaded main-a");
  EXPECT_EQ(got.record.value("principal", ""), "viewer");
}

// A client certificate counts only where the transport verified it: TLS
// without a client CA asks for none, plain HTTP has none, and no request
// header stands in for one.
TEST_F(CertificateAccessTest, UnverifiedListenersSeeNoName) {
  struct {
    const char* name;
    bool tls;
  } listeners[] = {{"TLS without a client CA", true}, {"plain HTTP", false}};
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name);
    auto s = start(l.tls, false);
    ASSERT_TRUE(s);
    int n = 0;
    for (const char* header : {"", "X-Client-Certificate: CN=builder\r\n", "X-SSL-Client-CN: builder\r\n"}) {
      SCOPED_TRACE(header);
      const std::string id = std::string(l.tls ? "main-tls-" : "main-plain-") + std::to_string(++n);
      answer a = ask(*s, &files().builder, l.tls, "GET", id, "", header);
      EXPECT_EQ(a.response.status, 401);
      EXPECT_EQ(a.response.body, "authentication required\n");
      EXPECT_FALSE(a.record.contains("principal"));
    }
    answer token = ask(*s, &files().builder, l.tls, "GET", l.tls ? "main-tls-token" : "main-plain-token", readerToken);
    EXPECT_EQ(token.response.status, 404);
    EXPECT_EQ(token.record.value("principal", ""), "reader");
  }
}

// One SIGHUP reads both the token file and the TLS files: an x509 entry
// taken out of the file takes its certificate's scopes with it, and a
// certificate newly named gets its own.
TEST_F(CertificateAccessTest, SighupReadsTokensAndTlsFilesTogether) {
  auto s = start(true, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(ask(*s, &files().builder, true, "GET", "main-before", "").response.status, 404);
  EXPECT_EQ(ask(*s, &files().stranger, true, "GET", "main-stranger-before", "").response.status, 401);

  const std::string next = tokenFile + ".next";
  std::ofstream(next) << "stranger x509 read:main-*\n";
  ASSERT_EQ(::rename(next.c_str(), tokenFile.c_str()), 0);
  s->Signal(SIGHUP);
  auto tokens = s->WaitForMsg("token file loaded");
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)["tokens"], 1);
  EXPECT_TRUE(s->WaitForMsg("tls files loaded"));

  answer builder = ask(*s, &files().builder, true, "GET", "main-after", "");
  EXPECT_EQ(builder.response.status, 401);
  EXPECT_FALSE(builder.record.contains("principal"));
  answer stranger = ask(*s, &files().stranger, true, "GET", "main-stranger-after", "");
  EXPECT_EQ(stranger.response.status, 404);
  EXPECT_EQ(stranger.record.value("principal", ""), "stranger");
}

}  // namespace
}  // namespace tolvane::testing
