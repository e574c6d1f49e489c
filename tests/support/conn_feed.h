// Serves one connection in-process and controls exactly how its bytes
// arrive: ServeConn runs on one end of a SOCK_SEQPACKET socket pair and each
// piece goes in as one message, so every read of the server returns exactly
// one piece. A split point of the input is a split point the server sees.
// FeedConnInMemory gives the same pieces to the same loop from memory.
// Used by the split-point tests and the connection fuzz target; needs no
// test framework.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace tolvane::testing {

// What a handler saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  int protoMajor = 0;
  int protoMinor = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value; in the header's order
  std::string body;
  bool bodyRead = false;  // the handler read the body (to its end or a failure)
  std::string bodyError;  // empty when the body ended cleanly

  friend bool operator==(const SeenRequest&, const SeenRequest&) = default;
};

// The whole life of the connection.
struct FeedResult {
  std::string output;                  // every byte the server sent, up to its close
  std::vector<SeenRequest> requests;   // in the order the handler saw them
};

// Called for each request after its head was recorded in seen.
using SeenHandler = std::function<void(http::ResponseWriter&, http::Request&, SeenRequest&)>;

// The largest input FeedConn takes: what the server's read buffer holds at
// once, so that no message is ever cut.
inline constexpr size_t MaxFeedBytes = 32 * 1024;

// Sends pieces in order (empty ones skipped), ends the input with a
// half-close and returns once the server has closed the connection.
FeedResult FeedConn(const std::vector<std::string_view>& pieces, const SeenHandler& handler);

// The same on this thread over a MemoryTransport: each read of the server
// returns exactly one piece, as over the socket pair, at no cost of a
// thread or a system call. What it returns is what FeedConn returns.
FeedResult FeedConnInMemory(const std::vector<std::string_view>& pieces, const SeenHandler& handler);

// Reads r's body to its end or first failure into seen.
void ReadWholeBody(http::Request& r, SeenRequest& seen);

// Splits whole at the given ascending offsets.
std::vector<std::string_view> SplitAt(std::string_view whole, const std::vector<size_t>& offsets);

}  // namespace tolvane::testing
