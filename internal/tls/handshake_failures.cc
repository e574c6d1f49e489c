// Names of the handshake failure reasons.
#include "internal/tls/handshake_failures.h"

namespace tolvane::tls {

std::string_view HandshakeFailureName(HandshakeFailure reason) {
  switch (reason) {
    case HandshakeFailure::Timeout:
      return "timeout";
    case HandshakeFailure::PlainHttp:
      return "plain_http";
    case HandshakeFailure::Protocol:
      return "protocol";
    case HandshakeFailure::Closed:
      return "closed";
    case HandshakeFailure::ClientCertificate:
      return "client_certificate";
  }
  // Reached only by a value outside the five enumerators, such as one made by a cast; it is
  // labelled as a protocol failure, so the name is never empty.
  return "protocol";
}

}  // namespace tolvane::tls
