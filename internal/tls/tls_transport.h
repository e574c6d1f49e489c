// One accepted connection spoken over TLS: the handshake, then records in
// both directions on the descriptor, which it owns. Used by one thread at
// a time, the one serving the connection; another may shutdown(2) the
// descriptor to wake it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/http/transport.h"
#include "internal/tls/handshake_failures.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tolvane::tls {

class TlsTransport final : public http::Transport {
 public:
  // ctx stays alive as long as the connection: a context replaced meanwhile
  // still serves the connections that began with it. failures: where a
  // failed handshake is counted.
  TlsTransport(int fd, std::shared_ptr<SSL_CTX> ctx, HandshakeFailures& failures);
  // Sends close_notify when the connection is still sound, then closes.
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // The handshake. A failure is counted, never logged.
  bool Begin(std::chrono::steady_clock::time_point deadline) override;
  ssize_t Recv(char* data, size_t size) override;
  int Poll(int timeoutMs) override;
  bool Pending() override;
  ssize_t Send(const iovec* pieces, size_t count, bool more) override;
  ssize_t SendFile(int fileFd, off_t* offset, size_t size) override;
  void ShutdownWrite() override;
  void Cork(bool on) override;
  int64_t Unsent() override;
  const std::string& PeerCertificateName() const override { return peerName; }

  // True once the kernel encrypts what this connection sends.
  bool KernelSends() const { return kernelSends; }

 private:
  // Sets errno for the last call's failure and returns -1.
  ssize_t failed(int ret);
  void sayGoodbye();

  int fd;
  SSL* ssl;
  std::shared_ptr<SSL_CTX> ctx;
  HandshakeFailures& failures;
  bool established = false;
  bool broken = false;  // a fatal error: no close_notify may follow
  bool goodbyeSent = false;
  bool kernelSends = false;
  std::string peerName;
};

}  // namespace tolvane::tls
