// LoadServerContext: each file read once into memory and parsed there, so
// that a missing file, a file that is not PEM and a key of another
// certificate each get a message of their own.
#include "internal/tls/server_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

namespace tolvane::tls {

namespace {

// PEM files larger than this are not certificate files.
constexpr long maxFileBytes = 1 << 20;

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;
struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using x509Ptr = std::unique_ptr<X509, x509Free>;
struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Error readFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return MakePathError("open", path, errno);
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (static_cast<long>(out.size()) > maxFileBytes) {
      std::fclose(f);
      return NewError(path + ": larger than 1 MiB");
    }
  }
  const bool failed = std::ferror(f) != 0;
  const int number = errno;
  std::fclose(f);
  if (failed) return MakePathError("read", path, number);
  return Error();
}

// The library's reason for the last failure, for messages.
std::string libraryReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown reason";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "unknown reason";
}

// Never asks for a pass phrase: an encrypted key is refused, not prompted for.
int noPassPhrase(char*, int, int, void*) { return -1; }

Error useCertificateChain(SSL_CTX* ctx, const std::string& path) {
  std::string pem;
  if (Error err = readFile(path, pem)) return err;
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  x509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassPhrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return NewError(path + ": no PEM certificate");
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return NewError(path + ": " + libraryReason());
  for (;;) {
    x509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr));
    if (!next) break;
    if (SSL_CTX_add1_chain_cert(ctx, next.get()) != 1) return NewError(path + ": " + libraryReason());
  }
  // The loop ends at the end of the file, which the library files as an error.
  ERR_clear_error();
  return Error();
}

Error usePrivateKey(SSL_CTX* ctx, const std::string& path) {
  std::string pem;
  if (Error err = readFile(path, pem)) return err;
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, keyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return NewError(path + ": no PEM private key (or one protected by a pass phrase)");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return NewError(path + ": the key does not match the certificate");
  }
  return Error();
}

Error useClientCAs(SSL_CTX* ctx, const std::string& path) {
  std::string pem;
  if (Error err = readFile(path, pem)) return err;
  bioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  for (;;) {
    x509Ptr ca(PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr));
    if (!ca) break;
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1)
      return NewError(path + ": " + libraryReason());
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return NewError(path + ": no PEM certificate");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return Error();
}

}  // namespace

ContextResult LoadServerContext(const Files& files, bool kernelOffload) {
  ContextResult r;
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    r.err = NewError("tls: " + libraryReason());
    return r;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A client that closes without close_notify ends its connection as one
  // that sends it does: HTTP's own framing tells a cut-off body.
  uint64_t options = SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION;
  if (kernelOffload) options |= SSL_OP_ENABLE_KTLS;
  SSL_CTX_set_options(ctx.get(), options);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (Error err = useCertificateChain(ctx.get(), files.cert)) {
    r.failed = FileRole::Cert;
    r.err = err;
    return r;
  }
  if (Error err = usePrivateKey(ctx.get(), files.key)) {
    r.failed = FileRole::Key;
    r.err = err;
    return r;
  }
  if (!files.clientCA.empty()) {
    if (Error err = useClientCAs(ctx.get(), files.clientCA)) {
      r.failed = FileRole::ClientCA;
      r.err = err;
      return r;
    }
  }
  r.value = std::move(ctx);
  return r;
}

}  // namespace tolvane::tls
