// One HTTP request and its answer over a connection of its own, through
// libcurl: the body is sent from and received into callbacks, the
// answer's head is read for the fields the client needs, and an attempt
// that moves no byte for the stall time-out, or that an interrupt
// signal meets, is aborted. One Exchange per attempt; not shared between
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/curl/library.h"

namespace tolvane::client {

using curl::CurlApi;

// What every attempt of a command uses.
struct Transport {
  double connectTimeout = 10;  // seconds
  double stallTimeout = 60;    // seconds; 0 is off
  std::string token;           // sent as a bearer token when not empty
  std::string caCert, clientCert, clientKey;
  // Receives the request and answer heads line by line when not empty
  // (-v); the token never reaches it.
  std::function<void(const std::string&)> trace;
};

// The head of the final answer (after any 100 Continue).
struct Answer {
  long status = 0;
  std::string reason;
  int64_t contentLength = -1;
  std::string etag;
  std::vector<std::string> reprDigest;  // the lines of Repr-Digest
  std::string contentRange;
};

struct Exchange {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string range;                 // "N-" sends Range: bytes=N-
  int64_t uploadSize = -1;           // a POST body of this many bytes, from readBody
  // Fills buf with the next body bytes and returns how many; 0 at the end;
  // nullopt aborts the attempt.
  std::function<std::optional<size_t>(char* buf, size_t len)> readBody;
  // Called once with the final answer's head; false aborts the attempt.
  std::function<bool(const Answer&)> onAnswer;
  // The body of a 2xx answer, piece by piece; false aborts the attempt.
  std::function<bool(const char* data, size_t len)> onBody;
  // Body bytes moved by this attempt so far, received and sent.
  std::function<void(int64_t down, int64_t up)> onProgress;
};

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string cause;       // libcurl's words for a failure
  bool answered = false;   // a final answer's head arrived
  Answer answer;
  std::string errorBody;   // the first KiB of a body that is not 2xx
  bool stalled = false;
  bool interrupted = false;
  bool abortedByCaller = false;  // a callback returned nullopt or false
  double retryAfter = -1;        // seconds the answer's Retry-After asks for; -1 none
};

Outcome Perform(const CurlApi& curl, const Transport& transport, Exchange& exchange);

}  // namespace tolvane::client
