// The signer against botocore's S3 signer (Debian's python3-botocore), the
// reference the stores themselves are checked with: for a table of
// requests at fixed moments, keys and regions, both must make the same
// canonical request, string to sign and headers, byte for byte.
#include "internal/sigv4/signer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tolvane::sigv4 {
namespace {

struct signCase {
  std::string name;
  std::string method;
  std::string path;  // before encoding
  std::vector<QueryParam> query;
  std::vector<Header> headers;
  std::string body;
  bool unsigned_ = false;  // UNSIGNED-PAYLOAD instead of the body's hash
  int64_t time = 1797541200;  // 2026-12-17T21:00:00Z
  std::string region = "us-east-1";
  std::string token;
  std::string host = "127.0.0.1:7480";
};

const char* const accessKey = "AKIDEXAMPLE";
const char* const secretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::vector<signCase> cases() {
  return {
      {"put object", "PUT", "/bucket/build-42", {},
       {{"Content-Type", "application/zip"}, {"x-amz-meta-sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e"}}, "hello"},
      {"get with range, id with @ and a prefix", "GET", "/bucket/ci/runs/a@b_C-1", {}, {{"Range", "bytes=0-99"}}, "",
       false, 1797541200, "eu-west-3"},
      {"head", "HEAD", "/bucket/x", {}, {}, ""},
      {"delete", "DELETE", "/bucket/x", {}, {}, ""},
      {"bucket check", "HEAD", "/bucket", {}, {}, ""},
      {"create multipart upload", "POST", "/bucket/big", {{"uploads", ""}}, {{"Content-Type", "text/plain; charset=utf-8"}}, ""},
      {"upload part, unsigned", "PUT", "/bucket/big", {{"uploadId", "2~Qx9-aZ_b.c"}, {"partNumber", "12"}},
       {{"Content-Length", "5"}}, "parts", true},
      {"complete multipart upload", "POST", "/bucket/big", {{"uploadId", "2~Qx9-aZ_b.c"}},
       {{"Content-Type", "application/xml"}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part></CompleteMultipartUpload>"},
      {"abort multipart upload", "DELETE", "/bucket/big", {{"uploadId", "2~Qx9-aZ_b.c"}}, {}, ""},
      {"get lifecycle", "GET", "/bucket", {{"lifecycle", ""}}, {}, ""},
      {"put lifecycle", "PUT", "/bucket", {{"lifecycle", ""}}, {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}},
       "<LifecycleConfiguration/>"},
      {"session token", "GET", "/bucket/x", {}, {}, "", false, 1797541200, "us-east-1", "FQoGZXIvYXdzE//token+/="},
      {"values trimmed, inner runs of blanks one space, names in any case", "PUT", "/bucket/x", {},
       {{"X-Amz-Meta-Note", "  two   words\there  "}, {"content-TYPE", "a/b"}}, "x"},
      {"repeated header, values in order", "GET", "/bucket/x", {}, {{"X-Amz-Meta-A", "2"}, {"x-amz-meta-a", "1"}}, ""},
      {"query encoding and ordering", "GET", "/bucket",
       {{"prefix", "a b/c+d=\xc3\xa9*"}, {"list-type", "2"}, {"a", "2"}, {"a", "1"}, {"max-keys", "10"}}, {}, ""},
      {"one second before midnight, another day's key", "GET", "/bucket/x", {}, {}, "", false, 1797551999},
      {"a body of bytes of every kind", "PUT", "/bucket/x", {}, {}, std::string("\x00\x01\xff~", 4)},
  };
}

Request requestOf(const signCase& c) {
  Request r;
  r.method = c.method;
  r.host = c.host;
  r.path = EncodePath(c.path);
  r.query = c.query;
  r.headers = c.headers;
  r.payloadHash = c.unsigned_ ? std::string(UnsignedPayload) : HexSha256(c.body);
  return r;
}

// Bytes as JSON can carry them: each byte a code point below 256, as
// botocore's side reads them back with latin-1.
std::string asLatin1Json(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

nlohmann::json referenceSignatures(const std::vector<signCase>& table) {
  nlohmann::json input = nlohmann::json::array();
  for (const signCase& c : table) {
    nlohmann::json query = nlohmann::json::array(), headers = nlohmann::json::array();
    for (const QueryParam& p : c.query) query.push_back({p.name, p.value});
    for (const Header& h : c.headers) headers.push_back({h.name, h.value});
    input.push_back({{"method", c.method},
                     {"url", "http://" + c.host + EncodePath(c.path)},
                     {"query", query},
                     {"headers", headers},
                     {"body", asLatin1Json(c.body)},
                     {"unsigned", c.unsigned_},
                     {"time", c.time},
                     {"region", c.region},
                     {"token", c.token},
                     {"access_key", accessKey},
                     {"secret_key", secretKey}});
  }
  testing::TempDir dir;
  const std::string in = dir.path() + "/in.json", out = dir.path() + "/out.json";
  std::ofstream(in) << input.dump();
  // Debian's interpreter and its botocore, whatever python3 the PATH finds.
  const std::string command = std::string("/usr/bin/python3 ") + TOLVANE_SOURCE_DIR +
                              "/tests/internal/sigv4/botocore_sign.py < " + in + " > " + out;
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  std::ifstream result(out);
  std::stringstream text;
  text << result.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(SignerTest, MatchesBotocoreByteForByte) {
  const std::vector<signCase> table = cases();
  nlohmann::json want = referenceSignatures(table);
  ASSERT_TRUE(want.is_array()) << "botocore's signer gave no answer";
  ASSERT_EQ(want.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const signCase& c = table[i];
    SCOPED_TRACE(c.name);
    Signed got = Sign(requestOf(c), {accessKey, secretKey, c.token}, {c.region, "s3"},
                      std::chrono::system_clock::time_point(std::chrono::seconds(c.time)));
    EXPECT_EQ(got.canonicalRequest, want[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(got.stringToSign, want[i]["string_to_sign"].get<std::string>());
    std::vector<std::pair<std::string, std::string>> gotHeaders, wantHeaders;
    for (const Header& h : got.headers) gotHeaders.emplace_back(h.name, h.value);
    for (const auto& h : want[i]["headers"]) wantHeaders.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    EXPECT_EQ(gotHeaders, wantHeaders);
  }
}

// The secret decides the signature and never shows in what is sent.
TEST(SignerTest, SecretChangesSignatureAndIsNeverSent) {
  signCase c = cases()[0];
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(c.time));
  Signed a = Sign(requestOf(c), {accessKey, secretKey, ""}, {c.region, "s3"}, now);
  Signed b = Sign(requestOf(c), {accessKey, std::string(secretKey) + "x", ""}, {c.region, "s3"}, now);
  EXPECT_EQ(a.canonicalRequest, b.canonicalRequest);
  EXPECT_NE(a.authorization(), b.authorization());
  for (const Header& h : a.headers) EXPECT_EQ(h.value.find(secretKey), std::string::npos) << h.name;
}

TEST(SignerTest, UriEncodeKeepsOnlyUnreservedBytes) {
  const struct {
    std::string in;
    bool keepSlash;
    std::string want;
  } rows[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a/b", true, "a/b"},
      {"a/b", false, "a%2Fb"},
      {"a b+c@d=e&f%", true, "a%20b%2Bc%40d%3De%26f%25"},
      {"\xc3\xa9", true, "%C3%A9"},
      {"", true, ""},
  };
  for (const auto& row : rows) EXPECT_EQ(UriEncode(row.in, row.keepSlash), row.want) << row.in;
}

}  // namespace
}  // namespace tolvane::sigv4
