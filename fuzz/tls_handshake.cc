// The TLS acceptor's handshake under random input: the bytes a client
// might send before a handshake finishes (ClientHellos of every shape,
// alerts, plain HTTP, garbage, records cut short), fed through a socket
// pair to a transport the acceptor made, with the product's context.
//
// Every run must end in a handshake that fails (nothing here can finish
// one: no input holds a valid Finished for a fresh server random), counted
// exactly once under one reason, without a crash, a leak or a wait beyond
// the input's end.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/http/transport.h"
#include "internal/tls/acceptor.h"

namespace {

using tolvane::tls::Acceptor;
using tolvane::tls::HandshakeFailure;

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

// A key and a self-signed certificate made once, in files, so that the
// acceptor loads them as it loads the operator's.
Acceptor& acceptor() {
  static Acceptor* a = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    char certPath[] = "/tmp/tolvane-fuzz-cert-XXXXXX", keyPath[] = "/tmp/tolvane-fuzz-key-XXXXXX";
    FILE* c = fdopen(mkstemp(certPath), "w");
    FILE* k = fdopen(mkstemp(keyPath), "w");
    PEM_write_X509(c, cert);
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(c);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    auto* made = new Acceptor(false);
    Acceptor::LoadFailure loaded = made->Load(certPath, keyPath, "");
    ::unlink(certPath);
    ::unlink(keyPath);
    if (loaded.err) violated("the fuzz certificate does not load");
    return made;
  }();
  return *a;
}

uint64_t totalFailures() {
  uint64_t n = 0;
  for (size_t i = 0; i < tolvane::tls::HandshakeFailureCount; ++i)
    n += acceptor().Failures().Value(static_cast<HandshakeFailure>(i));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // More than a socket pair buffers without a reader is not a handshake.
  if (size > 32 * 1024) return -1;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The client has said all it will say.
  ::shutdown(pair[1], SHUT_WR);
  const uint64_t before = totalFailures();
  {
    std::unique_ptr<tolvane::http::Transport> t = acceptor().Wrap(pair[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (t->Begin(deadline)) violated("a handshake finished on made-up bytes");
    if (std::chrono::steady_clock::now() >= deadline) violated("the handshake waited past the input's end");
  }
  if (totalFailures() != before + 1) violated("a failed handshake was not counted exactly once");
  ::close(pair[1]);
  return 0;
}
