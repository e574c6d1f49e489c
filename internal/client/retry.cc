#include "internal/client/retry.h"

#include <algorithm>
#include <cmath>

namespace tolvane::client {
namespace {

constexpr double firstCeiling = 1;
constexpr double lastCeiling = 30;

// The first line of a plain-text error body, for the error message.
std::string firstLine(const std::string& body) {
  std::string line = body.substr(0, body.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line.size() > 200 ? line.substr(0, 200) : line;
}

std::string networkCause(const Outcome& o) {
  if (o.stalled) return "stalled: no byte moved for the stall time-out";
  switch (o.code) {
    case CURLE_COULDNT_CONNECT: return "connection refused or unreachable (" + o.cause + ")";
    case CURLE_PARTIAL_FILE: return "connection closed before the end of the body (" + o.cause + ")";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "connection reset (" + o.cause + ")";
    case CURLE_OPERATION_TIMEDOUT: return "timed out (" + o.cause + ")";
    case CURLE_GOT_NOTHING: return "connection closed without an answer";
    default: return o.cause;
  }
}

// Failures that a second try cannot mend: a URL or TLS setting that is
// wrong stays wrong.
bool lasting(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool RetriedStatus(long status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

ExitCode ExitCodeForStatus(long status) {
  switch (status) {
    case 404: return ExitCode::NotFound;
    case 413: return ExitCode::TooLarge;
    case 507: return ExitCode::StoreFull;
    default: return ExitCode::Server;
  }
}

Verdict Judge(const Outcome& o) {
  Verdict v;
  const long status = o.answer.status;
  if (o.answered && (status < 200 || status >= 300)) {
    v.code = ExitCodeForStatus(status);
    v.retry = RetriedStatus(status);
    v.cause = std::to_string(status);
    if (!o.answer.reason.empty()) v.cause += " " + o.answer.reason;
    if (std::string text = firstLine(o.errorBody); !text.empty()) v.cause += ": " + text;
    if (status == 400 && firstLine(o.errorBody) == "digest mismatch") v.code = ExitCode::Integrity;
    if (status == 401 || status == 403) v.cause += " (authentication refused)";
    // Whatever the transfer did, a complete error answer is the answer.
    if (o.code == CURLE_OK || !o.errorBody.empty()) return v;
  }
  v.code = ExitCode::Network;
  v.retry = !lasting(o.code);
  v.cause = networkCause(o);
  return v;
}

double Backoff::Ceiling(int n) {
  if (n < 1) n = 1;
  return std::min(lastCeiling, firstCeiling * std::ldexp(1.0, std::min(n - 1, 16)));
}

double Backoff::Pause(int n) {
  std::uniform_real_distribution<double> draw(0, Ceiling(n));
  return draw(rng);
}

}  // namespace tolvane::client
