// Signing: canonical request, string to sign, and the signature from the
// key derived for the day, region and service.
#include "internal/sigv4/signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <utility>

#include "internal/digest/sha256.h"
#include "internal/text/text.h"

namespace tolvane::sigv4 {

namespace {

constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";

using Mac = std::array<unsigned char, 32>;

Mac hmac(std::string_view key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string_view view(const Mac& mac) { return {reinterpret_cast<const char*>(mac.data()), mac.size()}; }

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += text::LowerHexDigits[b >> 4];
    out += text::LowerHexDigits[b & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value without white space at either end, inner runs of it as one space.
std::string trimAll(std::string_view v) {
  std::string out;
  bool pendingSpace = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

// 20261217T210000Z
std::string amzDate(std::chrono::system_clock::time_point now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool unreservedOrSlash(unsigned char c) { return unreserved(c) || c == '/'; }

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  return text::PercentEscape(s, keepSlash ? unreservedOrSlash : unreserved);
}

std::string CanonicalQuery(const std::vector<QueryParam>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const QueryParam& p : query) encoded.emplace_back(UriEncode(p.name, false), UriEncode(p.value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string HexSha256(std::string_view data) {
  Result<digest::Sha256Sum> sum = digest::Sha256Of(data);
  return hex(digest::Bytes(sum.value));
}

std::string Signed::authorization() const {
  for (const Header& h : headers) {
    if (h.name == "Authorization") return h.value;
  }
  return "";
}

Signed Sign(const Request& request, const Credentials& credentials, const Scope& scope,
            std::chrono::system_clock::time_point now) {
  Signed out;
  const std::string date = amzDate(now);
  out.headers.push_back({"X-Amz-Date", date});
  out.headers.push_back({"X-Amz-Content-SHA256", request.payloadHash});
  if (!credentials.sessionToken.empty()) out.headers.push_back({"X-Amz-Security-Token", credentials.sessionToken});

  // Every header signed: the request's own, Host, and the ones added here.
  // A name given more than once is one canonical line, its values joined
  // by commas in the order given.
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  auto add = [&](std::string_view name, std::string_view value) {
    std::string key = lower(name);
    for (auto& [n, v] : signedHeaders) {
      if (n == key) {
        v += ',';
        v += trimAll(value);
        return;
      }
    }
    signedHeaders.emplace_back(std::move(key), trimAll(value));
  };
  add("host", request.host);
  for (const Header& h : request.headers) add(h.name, h.value);
  for (const Header& h : out.headers) add(h.name, h.value);
  std::stable_sort(signedHeaders.begin(), signedHeaders.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string names;
  std::string canonical = request.method + "\n" + request.path + "\n" + CanonicalQuery(request.query) + "\n";
  for (const auto& [name, value] : signedHeaders) {
    canonical += name + ":" + value + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  canonical += "\n" + names + "\n" + request.payloadHash;

  const std::string day = date.substr(0, 8);
  const std::string credentialScope = day + "/" + scope.region + "/" + scope.service + "/aws4_request";
  out.stringToSign = std::string(algorithm) + "\n" + date + "\n" + credentialScope + "\n" + HexSha256(canonical);
  out.canonicalRequest = std::move(canonical);

  Mac key = hmac("AWS4" + credentials.secretAccessKey, day);
  key = hmac(view(key), scope.region);
  key = hmac(view(key), scope.service);
  key = hmac(view(key), "aws4_request");
  const std::string signature = hex(view(hmac(view(key), out.stringToSign)));
  out.headers.push_back({"Authorization", std::string(algorithm) + " Credential=" + credentials.accessKeyId + "/" +
                                              credentialScope + ", SignedHeaders=" + names +
                                              ", Signature=" + signature});
  return out;
}

}  // namespace tolvane::sigv4
