// Access control at the artifact endpoints, over a real store: every kind
// of credential against downloads, HEAD and uploads, with the exact status,
// body, challenge and record; the same refusal for an id that exists and
// one that does not; a refused upload that reads none of its body and
// leaves the stored artifact whole; the counters by reason; and the token
// found in no record or answer. Client certificates come as the transport
// hands them over: by the name it verified.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/access/token.h"
#include "internal/log/logger.h"
#include "service/server.h"
#include "service/service_metrics.h"
#include "service/store.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using testing::MakeTestRequest;
using testing::ResponseRecorder;
using testing::StringReader;

const std::string readToken = "tlv_reader-token";
const std::string writeToken = "tlv_writer-token";
const std::string prToken = "tlv_pr-token";
const std::string unknownToken = "tlv_unknown-token";
const std::string secrets[] = {readToken, writeToken, prToken, unknownToken};

std::string tokenFile() {
  return "reader " + access::TokenHash(readToken).value + " read:main-*\n" +
         "writer " + access::TokenHash(writeToken).value + " write:main-*\n" +
         "pr " + access::TokenHash(prToken).value + " read:pr-* write:pr-*\n" +
         "builder x509 read:main-* write:main-*\n"
         "viewer x509 read:main-*\n"
         "anonymous - read:pub-*\n";
}

constexpr const char* challenge = "Bearer realm=\"tolvane\"";
constexpr const char* invalidChallenge = "Bearer realm=\"tolvane\", error=\"invalid_token\"";
constexpr const char* scopeChallenge = "Bearer realm=\"tolvane\", error=\"insufficient_scope\"";

// What one kind of request is answered with: status 0 means allowed.
struct expected {
  int status;
  const char* body;
  const char* challenge;  // WWW-Authenticate; empty for none
  const char* outcome;    // "unauthorized", "forbidden" or, when allowed, ""
  const char* principal;  // in the record; empty for none
};
const expected allowed{0, "", "", "", ""};
const expected missing{401, "authentication required\n", challenge, "unauthorized", ""};
const expected malformed{400, "invalid authorization\n", "", "unauthorized", ""};
const expected invalid{401, "invalid token\n", invalidChallenge, "unauthorized", ""};
expected forbiddenFor(const char* principal) { return {403, "forbidden\n", scopeChallenge, "forbidden", principal}; }
expected allowedFor(const char* principal) { return {0, "", "", "", principal}; }

struct credentialCase {
  const char* name;
  std::vector<std::string> authorization;  // the field's lines
  const char* idBase;                      // "main" or "pub"; "-1" exists, no other id does
  expected read, write;
  const char* certificate = "";  // the verified client certificate's name; empty for none
};

const credentialCase credentialCases[] = {
    {"no header", {}, "main", missing, missing},
    {"another scheme", {"Basic dXNlcjpwdw=="}, "main", malformed, malformed},
    {"no token", {"Bearer"}, "main", malformed, malformed},
    {"bad characters", {"Bearer " + readToken + "!"}, "main", malformed, malformed},
    {"two tokens", {"Bearer " + readToken + ", Bearer " + readToken}, "main", malformed, malformed},
    {"two fields", {"Bearer " + readToken, "Bearer " + readToken}, "main", malformed, malformed},
    {"unknown token", {"Bearer " + unknownToken}, "main", invalid, invalid},
    {"unknown token where anonymous may read", {"Bearer " + unknownToken}, "pub", invalid, invalid},
    {"read-only", {"Bearer " + readToken}, "main", allowedFor("reader"), forbiddenFor("reader")},
    {"scheme in other case", {"bEaReR " + readToken}, "main", allowedFor("reader"), forbiddenFor("reader")},
    {"write-only", {"Bearer " + writeToken}, "main", forbiddenFor("writer"), allowedFor("writer")},
    {"wrong prefix", {"Bearer " + prToken}, "main", forbiddenFor("pr"), forbiddenFor("pr")},
    {"anonymous read", {}, "pub", allowedFor("anonymous"), missing},
    {"certificate that may read and write", {}, "main", allowedFor("builder"), allowedFor("builder"), "builder"},
    {"certificate that may read", {}, "main", allowedFor("viewer"), forbiddenFor("viewer"), "viewer"},
    {"certificate without the scope where anonymous may read", {}, "pub", forbiddenFor("builder"),
     forbiddenFor("builder"), "builder"},
    {"certificate no entry names", {}, "main", missing, missing, "stranger"},
    {"certificate no entry names where anonymous may read", {}, "pub", allowedFor("anonymous"), missing,
     "stranger"},
    {"certificate named as a token's entry", {}, "main", missing, missing, "reader"},
    {"token beside a certificate", {"Bearer " + readToken}, "main", allowedFor("reader"), forbiddenFor("reader"),
     "builder"},
    {"unknown token beside a certificate", {"Bearer " + unknownToken}, "main", invalid, invalid, "builder"},
    {"another scheme beside a certificate", {"Basic dXNlcjpwdw=="}, "main", malformed, malformed, "builder"},
};

class AccessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path() + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    store = NewStore(dir, 15min);
    Result<access::TokenTable> table = access::ParseTokenFile(tokenFile());
    ASSERT_FALSE(table.err) << table.err.Text();
    authorizer = std::make_unique<access::Authorizer>(std::move(table.value));
    ArtifactServerOptions options;
    options.metrics = &metrics;
    options.authorizer = authorizer.get();
    server = NewArtifactServer(*store, options);
    logger = std::make_unique<log::Logger>([this](std::string_view line) { lines.emplace_back(line); });
    log::SetDefault(logger.get());
    for (const char* id : {"main-1", "pub-1"}) {
      StringReader body(std::string("stored ") + id);
      ASSERT_FALSE(store->Put(id, body, "text/plain").err);
    }
  }
  void TearDown() override { log::SetDefault(nullptr); }

  struct answer {
    int status;
    std::string body;
    http::Header header;
    size_t consumed;  // body bytes the endpoint read
    json record;      // the request's one record
  };

  answer ask(const std::string& method, const std::string& id, const std::vector<std::string>& authorization,
             bool expectContinue = false, const std::string& certificate = "") {
    StringReader body("new content of " + id);
    http::Request r = MakeTestRequest(method, "/artifact?id=" + id, &body);
    for (const std::string& line : authorization) r.header.Add("Authorization", line);
    r.peerCertificateName = certificate;
    if (method == "POST") {
      r.contentLength = static_cast<int64_t>(("new content of " + id).size());
      if (expectContinue) r.header.Add("Expect", "100-continue");
    }
    ResponseRecorder w;
    const size_t before = lines.size();
    if (method == "POST") {
      server->UploadArtifact(w, r, api::UploadArtifactParams{id});
    } else {
      server->GetArtifact(w, r, api::GetArtifactParams{id});
    }
    EXPECT_EQ(lines.size(), before + 1) << method << " " << id << ": one record per request";
    answer a{w.status(), w.body, w.SentHeader(), body.consumed(), json()};
    if (lines.size() > before) a.record = json::parse(lines[before]);
    return a;
  }

  std::string stored(const std::string& id) {
    Store::GetResult got = store->Get(id);
    if (!got.found) return "(none)";
    std::string data(static_cast<size_t>(got.size), '\0');
    EXPECT_EQ(::pread(got.file.fd(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    return data;
  }

  testing::TempDir temp;
  std::string dir;
  std::unique_ptr<Store> store;
  ServiceMetrics metrics;
  std::unique_ptr<access::Authorizer> authorizer;
  std::unique_ptr<api::ServerInterface> server;
  std::unique_ptr<log::Logger> logger;
  std::vector<std::string> lines;
};

TEST_F(AccessControlTest, Matrix) {
  int fresh = 0;
  struct methodCase {
    const char* method;
    bool expectContinue;
  } methods[] = {{"GET", false}, {"HEAD", false}, {"POST", false}, {"POST", true}};
  for (const credentialCase& c : credentialCases) {
    for (const methodCase& m : methods) {
      const bool upload = std::string(m.method) == "POST";
      const expected& want = upload ? c.write : c.read;
      for (const bool exists : {true, false}) {
        // A fresh id stands for one that does not exist, since an allowed
        // upload makes it.
        const std::string id = std::string(c.idBase) + (exists ? "-1" : "-new" + std::to_string(++fresh));
        const std::string before = stored(id);
        SCOPED_TRACE(std::string(c.name) + ": " + m.method + (m.expectContinue ? " (100-continue) " : " ") + id);
        answer a = ask(m.method, id, c.authorization, m.expectContinue, c.certificate);

        const std::string prefix = upload ? "artifact upload " : "artifact download ";
        if (want.status != 0) {
          EXPECT_EQ(a.status, want.status);
          EXPECT_EQ(a.body, want.body);
          EXPECT_EQ(a.header.Get("WWW-Authenticate"), want.challenge);
          EXPECT_EQ(a.header.Values("WWW-Authenticate").size(), *want.challenge ? 1u : 0u);
          EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");
          EXPECT_EQ(a.header.Get("Connection"), upload ? "close" : "");
          EXPECT_EQ(a.consumed, 0u) << "a refused upload reads none of its body";
          EXPECT_EQ(stored(id), before) << "a refused upload leaves what is stored";
          EXPECT_EQ(a.record["level"], "WARN");
          EXPECT_EQ(a.record["msg"], prefix + "rejected: " + want.outcome);
        } else {
          EXPECT_EQ(a.record["level"], "INFO");
          if (upload) {
            EXPECT_EQ(a.status, exists ? 200 : 201);
            EXPECT_EQ(a.record["msg"], "artifact uploaded");
            EXPECT_EQ(stored(id), "new content of " + id);
          } else {
            EXPECT_EQ(a.status, exists ? 200 : 404);
            EXPECT_EQ(a.record["msg"], exists ? "artifact downloaded" : "artifact download rejected: not found");
          }
          EXPECT_FALSE(a.header.Has("WWW-Authenticate"));
        }
        // "principal" right after "id", when there is one.
        std::vector<std::string> keys;
        for (auto it = a.record.begin(); it != a.record.end(); ++it) keys.push_back(it.key());
        ASSERT_GE(keys.size(), 4u);
        EXPECT_EQ(a.record["id"], id);
        if (*want.principal) {
          ASSERT_GE(keys.size(), 5u);
          EXPECT_EQ(keys[4], "principal");
          EXPECT_EQ(a.record["principal"], want.principal);
        } else {
          EXPECT_FALSE(a.record.contains("principal"));
        }

        for (const std::string& secret : secrets) {
          EXPECT_EQ(a.body.find(secret), std::string::npos);
          for (const auto& f : a.header.fields()) {
            for (const std::string& v : f.values) EXPECT_EQ(v.find(secret), std::string::npos) << f.name;
          }
        }
        // Put an uploaded id back as it was, so that every case meets the
        // same store.
        if (exists) {
          StringReader again("stored " + id);
          ASSERT_FALSE(store->Put(id, again, "text/plain").err);
        }
      }
    }
  }
  for (const std::string& line : lines) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
      EXPECT_EQ(line.find(access::TokenHash(secret).value.substr(7)), std::string::npos) << line;
    }
  }
}

TEST_F(AccessControlTest, ExistingAndMissingIdsAreRefusedAlike) {
  for (const credentialCase& c : credentialCases) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      const expected& want = std::string(method) == "POST" ? c.write : c.read;
      if (want.status == 0) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + method);
      answer there = ask(method, std::string(c.idBase) + "-1", c.authorization, false, c.certificate);
      answer absent = ask(method, std::string(c.idBase) + "-2", c.authorization, false, c.certificate);
      EXPECT_EQ(there.status, absent.status);
      EXPECT_EQ(there.body, absent.body);
      ASSERT_EQ(there.header.fields().size(), absent.header.fields().size());
      for (size_t i = 0; i < there.header.fields().size(); ++i) {
        EXPECT_EQ(there.header.fields()[i].name, absent.header.fields()[i].name);
        EXPECT_EQ(there.header.fields()[i].values, absent.header.fields()[i].values);
      }
      there.record.erase("time");
      absent.record.erase("time");
      there.record.erase("id");
      absent.record.erase("id");
      EXPECT_EQ(there.record, absent.record);
    }
  }
}

TEST_F(AccessControlTest, RefusalsCountedByReason) {
  ask("GET", "main-1", {});
  ask("POST", "main-1", {});
  ask("GET", "main-1", {"Basic x"});
  ask("GET", "main-1", {"Bearer " + unknownToken});
  ask("GET", "main-1", {"Bearer " + unknownToken});
  ask("POST", "main-1", {"Bearer " + readToken});
  ask("GET", "main-1", {"Bearer " + readToken});  // allowed: not counted
  EXPECT_EQ(metrics.authMissing.Value(), 2u);
  EXPECT_EQ(metrics.authMalformed.Value(), 1u);
  EXPECT_EQ(metrics.authInvalidToken.Value(), 2u);
  EXPECT_EQ(metrics.authForbidden.Value(), 1u);
}

TEST_F(AccessControlTest, InvalidIdIsCheckedFirst) {
  // The id's 400 is what it was: no challenge, no principal, whatever the
  // credentials.
  for (const char* method : {"GET", "POST"}) {
    answer a = ask(method, "bad id", {"Bearer " + unknownToken});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "missing or invalid id\n");
    EXPECT_FALSE(a.header.Has("WWW-Authenticate"));
    EXPECT_FALSE(a.record.contains("principal"));
  }
  EXPECT_EQ(metrics.authInvalidToken.Value(), 0u);
}

}  // namespace
}  // namespace tolvane
