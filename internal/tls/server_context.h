// The server side of TLS as one immutable value: certificate chain, key,
// and the client CAs when clients must present a certificate, read from
// PEM files into a fresh context. Once made, a context is only read, by
// any number of connections at once.
#pragma once

#include <memory>
#include <string>

#include "internal/errors/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tolvane::tls {

struct Files {
  std::string cert;      // PEM: the certificate, then any chain certificates
  std::string key;       // PEM: its private key, not encrypted
  std::string clientCA;  // PEM: one or more CA certificates; empty: no client certificates asked for
};

// Which of the files a failure is about.
enum class FileRole { Cert, Key, ClientCA };

struct ContextResult {
  std::shared_ptr<SSL_CTX> value;  // null on failure
  FileRole failed = FileRole::Cert;
  Error err;
};

// Reads the files and makes a context that speaks TLS 1.2 and 1.3 with the
// library's default ciphers and no renegotiation. kernelOffload: let
// connections hand their records to the kernel where it can take them.
ContextResult LoadServerContext(const Files& files, bool kernelOffload);

}  // namespace tolvane::tls
