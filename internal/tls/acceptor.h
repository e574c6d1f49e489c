// The TLS side of a listener: the context made from the operator's PEM
// files, replaced whole by Load while connections keep the one they began
// with, and the encrypted transport of every accepted connection. Safe for
// concurrent use: the accepting thread wraps connections while another
// thread loads new files.
#pragma once

#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/http/transport.h"
#include "internal/sync/mutex.h"
#include "internal/tls/handshake_failures.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tolvane::tls {

struct Files;

class Acceptor final : public http::TransportFactory {
 public:
  // kernelOffload: whether the kernel may encrypt what connections send
  // (see KernelOffloadAvailable); fixed for the acceptor's life.
  explicit Acceptor(bool kernelOffload);
  ~Acceptor() override;

  // Which file a failed Load is about.
  enum class File { Cert, Key, ClientCA };
  struct LoadFailure {
    File file = File::Cert;
    Error err;  // empty: the files were loaded
  };

  // Reads the certificate chain, the key and, when clientCA is not empty,
  // the CAs a client certificate must chain to (then one is required). On
  // success connections accepted from now on use them; on failure nothing
  // changes. The files are read without holding any lock.
  LoadFailure Load(const std::string& cert, const std::string& key, const std::string& clientCA);

  // A TLS transport over fd with the context loaded last; its handshake
  // runs in Transport::Begin.
  std::unique_ptr<http::Transport> Wrap(int fd) override;

  bool KernelOffload() const { return kernelOffload; }
  const HandshakeFailures& Failures() const { return failures; }

 private:
  const bool kernelOffload;
  HandshakeFailures failures;
  sync::Mutex mu;
  std::shared_ptr<SSL_CTX> current GUARDED_BY(mu);
};

}  // namespace tolvane::tls
