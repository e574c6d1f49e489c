// Handshakes that did not finish, counted by why. A port scan or a client
// speaking plain HTTP to the encrypted port writes no log record; these
// counts are all that is left of it. Safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::tls {

enum class HandshakeFailure {
  Timeout,            // not finished within the bound
  PlainHttp,          // an HTTP request where a handshake should begin
  Protocol,           // garbage, a malformed or truncated record, no common version or cipher
  Closed,             // the client went away mid-handshake
  ClientCertificate,  // no client certificate, or one that does not verify
};
inline constexpr size_t HandshakeFailureCount = 5;

// The label value of a reason: "timeout", "plain_http", "protocol",
// "closed", "client_certificate".
std::string_view HandshakeFailureName(HandshakeFailure reason);

class HandshakeFailures {
 public:
  void Count(HandshakeFailure reason) noexcept {
    counts[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Value(HandshakeFailure reason) const noexcept {
    return counts[static_cast<size_t>(reason)].load(std::memory_order_relaxed);
  }

 private:
  std::array<std::atomic<uint64_t>, HandshakeFailureCount> counts{};
};

}  // namespace tolvane::tls
