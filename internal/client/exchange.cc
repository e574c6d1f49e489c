#include "internal/client/exchange.h"

#include <chrono>
#include <cstring>
#include <string_view>

#include "internal/client/interrupt.h"
#include "internal/text/text.h"

namespace tolvane::client {
namespace {

using clock = std::chrono::steady_clock;

constexpr size_t errorBodyLimit = 1024;
constexpr long transferBufferSize = 256 * 1024;

// A header line without its line end and the blanks around it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return text::TrimSpace(s);
}

// Everything the callbacks share during one perform.
struct attempt {
  Exchange& exchange;
  const Transport& transport;
  Outcome outcome;
  Answer pending;  // the head being read; moved to outcome at its end
  clock::time_point lastActivity = clock::now();
  int64_t lastDown = 0, lastUp = 0;

  void Touch() { lastActivity = clock::now(); }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<attempt*>(user);
  const size_t len = size * count;
  a->Touch();
  std::string_view line = trim({data, len});
  if (a->transport.trace && !line.empty()) a->transport.trace("< " + std::string(line));
  if (line.starts_with("HTTP/")) {
    a->pending = Answer{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      a->pending.status = std::atol(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 4) a->pending.reason = std::string(rest.substr(4));
    }
    return len;
  }
  if (line.empty()) {
    // The end of a head: an interim answer's (100 Continue) is forgotten.
    if (a->pending.status < 200) return len;
    a->outcome.answered = true;
    a->outcome.answer = a->pending;
    if (a->exchange.onAnswer && !a->exchange.onAnswer(a->outcome.answer)) {
      a->outcome.abortedByCaller = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
  if (text::EqualFold(name, "etag")) {
    a->pending.etag = value;
  } else if (text::EqualFold(name, "repr-digest")) {
    a->pending.reprDigest.emplace_back(value);
  } else if (text::EqualFold(name, "content-range")) {
    a->pending.contentRange = value;
  } else if (text::EqualFold(name, "content-length")) {
    a->pending.contentLength = std::atoll(std::string(value).c_str());
  }
  return len;
}

bool success(long status) { return status >= 200 && status < 300; }

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<attempt*>(user);
  const size_t len = size * count;
  a->Touch();
  if (!success(a->outcome.answer.status)) {
    std::string& body = a->outcome.errorBody;
    body.append(data, std::min(len, errorBodyLimit - std::min(errorBodyLimit, body.size())));
    return len;
  }
  if (a->exchange.onBody && !a->exchange.onBody(data, len)) {
    a->outcome.abortedByCaller = true;
    return 0;
  }
  return len;
}

size_t onBodyWanted(char* buf, size_t size, size_t count, void* user) {
  auto* a = static_cast<attempt*>(user);
  a->Touch();
  std::optional<size_t> n = a->exchange.readBody(buf, size * count);
  if (!n) {
    a->outcome.abortedByCaller = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* a = static_cast<attempt*>(user);
  if (Interrupted() != 0) {
    a->outcome.interrupted = true;
    return 1;
  }
  if (down != a->lastDown || up != a->lastUp) {
    a->lastDown = down;
    a->lastUp = up;
    a->Touch();
    if (a->exchange.onProgress) a->exchange.onProgress(down, up);
  }
  const double stall = a->transport.stallTimeout;
  if (stall > 0 && clock::now() - a->lastActivity > std::chrono::duration<double>(stall)) {
    a->outcome.stalled = true;
    return 1;
  }
  return 0;
}

struct headerList {
  const CurlApi& curl;
  curl_slist* list = nullptr;
  ~headerList() { curl.slistFreeAll(list); }
  void Add(const std::string& line) {
    if (curl_slist* grown = curl.slistAppend(list, line.c_str())) list = grown;
  }
};

}  // namespace

Outcome Perform(const CurlApi& curl, const Transport& transport, Exchange& exchange) {
  attempt a{exchange, transport, {}, {}};
  CURL* h = curl.easyInit();
  if (h == nullptr) {
    a.outcome.code = CURLE_FAILED_INIT;
    a.outcome.cause = "libcurl could not start a transfer";
    return a.outcome;
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  headerList headers{curl};
  for (const auto& line : exchange.headers) headers.Add(line);
  if (!transport.token.empty()) headers.Add("Authorization: Bearer " + transport.token);

  if (transport.trace) {
    transport.trace("> " + exchange.method + " " + exchange.url);
    if (!exchange.range.empty()) transport.trace("> Range: bytes=" + exchange.range);
    for (const auto& line : exchange.headers) transport.trace("> " + line);
    if (!transport.token.empty()) transport.trace("> Authorization: Bearer (hidden)");
  }

  curl.easySetopt(h, CURLOPT_URL, exchange.url.c_str());
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every attempt on a connection of its own: a retry never meets the
  // connection that just failed, and none is kept for later.
  curl.easySetopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl.easySetopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl.easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connectTimeout * 1000));
  curl.easySetopt(h, CURLOPT_BUFFERSIZE, transferBufferSize);
  curl.easySetopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl.easySetopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl.easySetopt(h, CURLOPT_HEADERDATA, &a);
  curl.easySetopt(h, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl.easySetopt(h, CURLOPT_WRITEDATA, &a);
  curl.easySetopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easySetopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl.easySetopt(h, CURLOPT_XFERINFODATA, &a);
  if (!exchange.range.empty()) curl.easySetopt(h, CURLOPT_RANGE, exchange.range.c_str());
  if (exchange.method == "POST") {
    curl.easySetopt(h, CURLOPT_POST, 1L);
    curl.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.uploadSize));
    curl.easySetopt(h, CURLOPT_READFUNCTION, onBodyWanted);
    curl.easySetopt(h, CURLOPT_READDATA, &a);
    curl.easySetopt(h, CURLOPT_UPLOAD_BUFFERSIZE, transferBufferSize);
  }
  if (!transport.caCert.empty()) curl.easySetopt(h, CURLOPT_CAINFO, transport.caCert.c_str());
  if (!transport.clientCert.empty()) curl.easySetopt(h, CURLOPT_SSLCERT, transport.clientCert.c_str());
  if (!transport.clientKey.empty()) curl.easySetopt(h, CURLOPT_SSLKEY, transport.clientKey.c_str());

  a.Touch();
  a.outcome.code = curl.easyPerform(h);
  if (a.outcome.code != CURLE_OK) {
    a.outcome.cause = errorText[0] != '\0' ? std::string(errorText) : std::string(curl.easyStrerror(a.outcome.code));
  }
  curl_off_t retryAfter = 0;
  if (curl.easyGetinfo(h, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
    a.outcome.retryAfter = static_cast<double>(retryAfter);
  }
  curl.easyCleanup(h);
  return a.outcome;
}

}  // namespace tolvane::client
