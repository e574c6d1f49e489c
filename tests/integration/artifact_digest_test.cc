// Digests through the running service: what an upload and a download show
// when asked (checked against sha256sum), uploads verified against the
// digests a client sends, the refusals and their count, and the answers to
// requests that ask for none of it, which stay exactly as they always were.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base64/base64.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

using nlohmann::json;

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

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// sha256sum of data, in hex, as the tool prints it.
std::string sha256sum(const TempDir& dir, const std::string& data) {
  const std::string path = dir.path() + "/sum-input";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  std::string out = run("sha256sum '" + path + "'");
  return out.substr(0, out.find(' '));
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// The hex of the sha-256 a Repr-Digest value carries, when it is exactly
// the one member the service writes.
std::string hexOfReprDigest(const std::string& value) {
  if (value.rfind("sha-256=:", 0) != 0 || value.back() != ':') return "not one sha-256 member: " + value;
  std::optional<std::string> bytes = base64::Decode(value.substr(9, value.size() - 10));
  if (!bytes || value.size() != 9 + 44 + 1) return "not padded base64 of 32 bytes: " + value;
  return hex(*bytes);
}

std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    std::string piece = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += size + std::string("\r\n") + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string b64DigestOf(const TempDir& dir, const std::string& data) {
  std::string h = sha256sum(dir, data), bytes;
  for (size_t i = 0; i < h.size(); i += 2) bytes += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return base64::Encode(bytes);
}

class ArtifactDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = FreePort();
    svc = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}});
    ASSERT_NE(svc, nullptr);
    // Records from here on: the start-up record is not the tests'.
    ASSERT_TRUE(svc->WaitForMsg("tolvane listening"));
    from = svc->LogRecords().size();
  }

  Response post(const std::string& id, const std::string& body, const std::string& headers = "") {
    return Roundtrip(svc->port(), MakeRequest("POST", "/artifact?id=" + id, headers, body, true));
  }

  std::string refusedDigestCount() { return metric("tolvane_uploads_refused_total{reason=\"digest\"}"); }

  // A sample's value as the admin listener shows it.
  std::string metric(const std::string& sample) {
    for (int i = 0; i < 100; ++i) {
      Response r = Roundtrip(admin, MakeRequest("GET", "/metrics"));
      if (r.status == 200) {
        const std::string key = "\n" + sample + " ";
        size_t at = r.body.find(key);
        if (at == std::string::npos) return "absent";
        return r.body.substr(at + key.size(), r.body.find('\n', at + 1) - at - key.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "no metrics";
  }

  TempDir dir;
  int admin = 0;
  std::unique_ptr<Service> svc;
  size_t from = 0;
};

TEST_F(ArtifactDigestTest, UploadAndDownloadShowTheSha256sumOfTheBytes) {
  std::string large;
  for (int i = 0; i < 300000; ++i) large += static_cast<char>(i * 7 % 251);
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"empty, chunked", "", true},
      {"small", "abc", false},
      {"chunked in pieces", large, true},
      {"larger than a copy buffer", large, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sum = sha256sum(dir, c.body);
    ASSERT_EQ(sum.size(), 64u);
    const std::string ask = "Want-Repr-Digest: sha-256=1\r\n";
    Response up = c.chunked ? Roundtrip(svc->port(), MakeRequest("POST", "/artifact?id=d",
                                                                  ask + "Transfer-Encoding: chunked\r\n") +
                                                         chunked(c.body))
                            : post("d", c.body, ask);
    ASSERT_EQ(up.status / 100, 2);
    EXPECT_EQ(hexOfReprDigest(up.Header("Repr-Digest")), sum);
    EXPECT_EQ(up.Header("ETag"), "\"" + sum + "\"");
    ASSERT_TRUE(nextRecord(*svc, from));

    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(method);
      Response down = Roundtrip(svc->port(), MakeRequest(method, "/artifact?id=d", ask), method == std::string("HEAD"));
      EXPECT_EQ(down.status, 200);
      EXPECT_EQ(hexOfReprDigest(down.Header("Repr-Digest")), sum);
      EXPECT_EQ(down.Header("ETag"), "\"" + sum + "\"");
      EXPECT_EQ(down.Header("Content-Length"), std::to_string(c.body.size()));
      if (method == std::string("GET")) {
        EXPECT_EQ(sha256sum(dir, down.body), sum);
      }
      ASSERT_TRUE(nextRecord(*svc, from));
    }
    EXPECT_EQ(run("sha256sum '" + svc->ContentDir() + "/d'").substr(0, 64), sum);
  }
}

// Every digest a client sends is checked; one that cannot be read refuses
// the upload before its body, one that does not match after it. Either way
// the artifact already stored stays as it was.
TEST_F(ArtifactDigestTest, UploadsAreCheckedAgainstTheDigestsSent) {
  const std::string earlier = "earlier artifact", body = "the new body";
  const std::string right = b64DigestOf(dir, body), wrong = b64DigestOf(dir, "something else");
  std::string unpadded = right;
  while (unpadded.back() == '=') unpadded.pop_back();
  enum Outcome { stored, mismatch, invalid };
  struct Case {
    std::string headers;
    Outcome outcome;
  };
  const Case cases[] = {
      {"Repr-Digest: sha-256=:" + right + ":\r\n", stored},
      {"Content-Digest: sha-256=:" + right + ":\r\n", stored},
      {"Repr-Digest: sha-256=:" + right + ":\r\nContent-Digest: sha-256=:" + right + ":\r\n", stored},
      {"Repr-Digest: sha-256=:" + unpadded + ":\r\n", stored},
      {"Repr-Digest: md5=:AAAA:, sha-256=:" + right + ":;x=1\r\n", stored},
      {"Repr-Digest: sha-512=:AAAA:\r\n", stored},  // no sha-256: nothing to check
      {"Repr-Digest: sha-256=:" + wrong + ":\r\n", mismatch},
      {"Content-Digest: sha-256=:" + wrong + ":\r\n", mismatch},
      {"Repr-Digest: sha-256=:" + right + ":\r\nContent-Digest: sha-256=:" + wrong + ":\r\n", mismatch},
      {"Repr-Digest: md5=:AAAA:, sha-256=:" + wrong + ":\r\n", mismatch},
      {"Repr-Digest: sha-256=:AAAA:\r\n", invalid},              // not 32 bytes
      {"Repr-Digest: sha-256=:" + right + "A:\r\n", invalid},   // not base64
      {"Repr-Digest: sha-256=" + hex(right) + "\r\n", invalid},  // not a byte sequence
      {"Repr-Digest: SHA-256=:" + right + ":\r\n", invalid},     // keys are lower case
      {"Repr-Digest: sha-256=:" + right + ":,\r\n", invalid},    // not a dictionary
      {"Repr-Digest: sha-256=:" + right + ":\r\nContent-Digest: sha-256=:!!:\r\n", invalid},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    ASSERT_EQ(post("v", earlier).status / 100, 2);
    ASSERT_TRUE(nextRecord(*svc, from));

    Conn conn(svc->port());
    ASSERT_TRUE(conn.Send(MakeRequest("POST", "/artifact?id=v", c.headers + "Content-Type: text/new\r\n", body, true)));
    Response r = conn.Read();
    std::optional<json> rec = nextRecord(*svc, from);
    ASSERT_TRUE(rec);
    if (c.outcome == stored) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ((*rec)["msg"], "artifact uploaded");
    } else {
      ++refused;
      const std::string text = c.outcome == mismatch ? "digest mismatch" : "invalid digest";
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, text + "\n");
      EXPECT_EQ((*rec)["level"], "WARN");
      EXPECT_EQ((*rec)["msg"], "artifact upload rejected: " + text);
      EXPECT_EQ((*rec)["id"], "v");
      EXPECT_EQ(rec->size(), 4u) << rec->dump();
    }
    if (c.outcome == invalid) {
      // The body was never read: the connection goes.
      EXPECT_EQ(r.Header("Connection"), "close");
      EXPECT_TRUE(conn.WaitClosed());
    } else {
      // The body was read: the connection carries the next request.
      EXPECT_FALSE(r.HasHeader("Connection"));
      ASSERT_TRUE(conn.Send(MakeRequest("GET", "/artifact?id=v")));
      Response next = conn.Read();
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, c.outcome == stored ? body : earlier);
      EXPECT_EQ(next.Header("Content-Type"), c.outcome == stored ? "text/new" : "application/octet-stream");
      ASSERT_TRUE(nextRecord(*svc, from));
    }
    Response after = Roundtrip(svc->port(), MakeRequest("GET", "/artifact?id=v"));
    EXPECT_EQ(after.body, c.outcome == stored ? body : earlier);
    ASSERT_TRUE(nextRecord(*svc, from));
  }
  EXPECT_EQ(refusedDigestCount(), std::to_string(refused));
}

// The refusal of a digest that cannot be read comes after the id check and
// before the limits.
TEST_F(ArtifactDigestTest, InvalidDigestIsCheckedAfterTheIdAndBeforeTheLimits) {
  svc.reset();
  svc = Service::Start({.env = {{"TOLVANE_MAX_ARTIFACT_BYTES", "4"}}});
  ASSERT_NE(svc, nullptr);
  const std::string bad = "Repr-Digest: sha-256=:AAAA:\r\n";
  EXPECT_EQ(post("a.b", "too large", bad).body, "missing or invalid id\n");
  EXPECT_EQ(post("ok", "too large", bad).body, "invalid digest\n");
  EXPECT_EQ(post("ok", "too large").status, 413);
}

// The sent-bytes counter counts the body bytes that went out: a range's,
// a multipart answer's with its framing, none for HEAD and 304.
TEST_F(ArtifactDigestTest, SentBytesCountWhatWentOut) {
  ASSERT_EQ(post("s", std::string(1000, 's')).status, 201);
  ASSERT_TRUE(nextRecord(*svc, from));
  const std::string tag =
      Roundtrip(svc->port(), MakeRequest("HEAD", "/artifact?id=s", "Want-Repr-Digest: sha-256=1\r\n"), true)
          .Header("ETag");
  ASSERT_FALSE(tag.empty());
  ASSERT_TRUE(nextRecord(*svc, from));
  struct Case {
    const char* method;
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"GET", "Range: bytes=0-9\r\n", 206},
      {"GET", "Range: bytes=0-9,20-29\r\n", 206},
      {"HEAD", "Range: bytes=0-9\r\n", 206},
      {"GET", "If-None-Match: " + tag + "\r\n", 304},
      {"GET", "Want-Repr-Digest: sha-256=1\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const long long before = std::stoll(metric("tolvane_sent_bytes_total"));
    Response r = Roundtrip(svc->port(), MakeRequest(c.method, "/artifact?id=s", c.headers), c.method == std::string("HEAD"));
    EXPECT_EQ(r.status, c.status);
    // The record comes after the count.
    std::optional<json> rec = nextRecord(*svc, from);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["msg"], "artifact downloaded");
    EXPECT_EQ(std::stoll(metric("tolvane_sent_bytes_total")) - before, static_cast<long long>(r.body.size()));
  }
}

TEST_F(ArtifactDigestTest, CurlWithAWrongDigestIsRefusedAndTheEarlierArtifactStays) {
  const std::string earlier = dir.path() + "/earlier.bin", later = dir.path() + "/later.bin";
  std::ofstream(earlier, std::ios::binary) << std::string(200000, 'e');
  std::ofstream(later, std::ios::binary) << std::string(300000, 'l');
  const std::string url = "'http://127.0.0.1:" + std::to_string(svc->port()) + "/artifact?id=c'";
  const std::string wrong = b64DigestOf(dir, "not the file");
  EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' --data-binary @" + earlier + " " + url), "201");
  EXPECT_EQ(run("curl -sS -w ' %{http_code}' -H 'Repr-Digest: sha-256=:" + wrong + ":' --data-binary @" + later + " " +
                url),
            "digest mismatch\n 400");
  const std::string back = dir.path() + "/back.bin";
  EXPECT_EQ(run("curl -sS -f -o " + back + " " + url + " && sha256sum " + back + " " + earlier +
                " | cut -c1-64 | uniq | wc -l"),
            "1\n");
  EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' -H 'Repr-Digest: sha-256=:" + b64DigestOf(dir, std::string(300000, 'l')) +
                ":' --data-binary @" + later + " " + url),
            "200");
}

// Heads of the answers as they have always been, with the Date value left
// out: a request that asks for none of the additions, or asks in a way that
// does not count, gets exactly these.
TEST_F(ArtifactDigestTest, AnswersWithoutTheNewHeadersAreAsBefore) {
  using Head = std::vector<std::pair<std::string, std::string>>;
  const std::string big(3000, 'b');  // more than the server's body buffer
  struct Case {
    const char* name;
    std::string method, target, headers, body;
    int status;
    Head head;
    std::string responseBody;
  };
  const Case cases[] = {
      {"new upload", "POST", "/artifact?id=g", "Content-Type: text/x\r\n", "abc", 201,
       {{"Content-Length", "0"}, {"Date", ""}}, ""},
      {"overwrite", "POST", "/artifact?id=g", "Content-Type: text/x\r\n", "abcd", 200,
       {{"Content-Length", "0"}, {"Date", ""}}, ""},
      {"download", "GET", "/artifact?id=g", "", "", 200,
       {{"Content-Type", "text/x"}, {"Content-Length", "4"}, {"Date", ""}}, "abcd"},
      {"HEAD", "HEAD", "/artifact?id=g", "", "", 200,
       {{"Content-Type", "text/x"}, {"Content-Length", "4"}, {"Date", ""}}, ""},
      {"large upload", "POST", "/artifact?id=big", "", big, 201, {{"Content-Length", "0"}, {"Date", ""}}, ""},
      {"large download", "GET", "/artifact?id=big", "", "", 200,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "3000"}, {"Date", ""}}, big},
      {"a date condition", "GET", "/artifact?id=g", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", "", 200,
       {{"Content-Type", "text/x"}, {"Content-Length", "4"}, {"Date", ""}}, "abcd"},
      {"missing", "GET", "/artifact?id=none", "", "", 404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"},
        {"Content-Length", "19"}, {"Date", ""}},
       "artifact not found\n"},
  };
  // Asking in ways that do not count changes nothing either.
  const std::string asks[] = {"", "Want-Repr-Digest: sha-256=0\r\n", "Want-Repr-Digest: sha-512=3, md5=1\r\n",
                              "Want-Repr-Digest: sha-256=:AAAA:\r\n", "Want-Repr-Digest: sha-256=11\r\n",
                              "Want-Content-Digest: sha-256=1\r\n"};
  for (size_t i = 0; i < std::size(asks); ++i) {
    const std::string& ask = asks[i];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " with " + (ask.empty() ? "nothing" : ask));
      // Ids of their own for each way of asking, so that each starts anew.
      const std::string target = c.target + "-" + std::to_string(i);
      Response r = Roundtrip(svc->port(), MakeRequest(c.method, target, ask + c.headers, c.body, !c.body.empty()),
                             c.method == "HEAD");
      EXPECT_EQ(r.status, c.status);
      Head head = r.headers;
      for (auto& [name, value] : head) {
        if (name == "Date") value.clear();
      }
      EXPECT_EQ(head, c.head);
      EXPECT_EQ(r.body, c.responseBody);
      ASSERT_TRUE(nextRecord(*svc, from));
    }
  }
}

}  // namespace
}  // namespace tolvane::testing
