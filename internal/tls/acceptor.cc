// Acceptor: the swap of contexts and the making of transports.
#include "internal/tls/acceptor.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <utility>

#include "internal/tls/server_context.h"
#include "internal/tls/tls_transport.h"

namespace tolvane::tls {

// Workers may still be inside the library when the process exits (nothing
// the service builds is torn down under them): the library's own clean-up at
// exit would free its locks beneath them, so it is left out.
Acceptor::Acceptor(bool kernelOffload) : kernelOffload(kernelOffload) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

Acceptor::~Acceptor() = default;

Acceptor::LoadFailure Acceptor::Load(const std::string& cert, const std::string& key, const std::string& clientCA) {
  ContextResult made = LoadServerContext(Files{cert, key, clientCA}, kernelOffload);
  if (made.err) {
    File file = made.failed == FileRole::Key ? File::Key : made.failed == FileRole::ClientCA ? File::ClientCA : File::Cert;
    return {file, made.err};
  }
  std::shared_ptr<SSL_CTX> old;
  {
    sync::MutexLock lock(mu);
    old = std::exchange(current, std::move(made.value));
  }
  // The old context goes with its last connection, or here, outside the lock.
  return {};
}

std::unique_ptr<http::Transport> Acceptor::Wrap(int fd) {
  std::shared_ptr<SSL_CTX> ctx;
  {
    sync::MutexLock lock(mu);
    ctx = current;
  }
  return std::make_unique<TlsTransport>(fd, std::move(ctx), failures);
}

}  // namespace tolvane::tls
