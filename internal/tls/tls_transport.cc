// TlsTransport: the library's records over a blocking descriptor whose
// receive time-out marks the connection idle, as for plain TCP.
#include "internal/tls/tls_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvane::tls {

namespace {

constexpr timeval idleAfter{0, 500 * 1000};
// Small pieces of one write go out as one record, gathered up to this.
constexpr size_t gatherBytes = 16 * 1024;
// A file goes into the encryption in blocks of this size.
constexpr size_t fileBlock = 256 * 1024;

// The subject common name of the verified peer certificate; empty without
// one, or when the subject holds no or several names, or a NUL byte.
std::string verifiedPeerName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return {};
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return {};
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  if (name.find('\0') != std::string::npos) return {};
  return name;
}

HandshakeFailure classify(SSL* ssl, int error, unsigned long reason) {
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) return HandshakeFailure::Closed;
  if (ERR_GET_LIB(reason) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(reason)) {
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
        return HandshakeFailure::PlainHttp;
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return HandshakeFailure::Closed;
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
      case SSL_R_NO_CERTIFICATES_RETURNED:
        return HandshakeFailure::ClientCertificate;
      default:
        break;
    }
  }
  if (SSL_get_verify_result(ssl) != X509_V_OK) return HandshakeFailure::ClientCertificate;
  return HandshakeFailure::Protocol;
}

}  // namespace

TlsTransport::TlsTransport(int fd, std::shared_ptr<SSL_CTX> context, HandshakeFailures& failures)
    : fd(fd), ssl(SSL_new(context.get())), ctx(std::move(context)), failures(failures) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idleAfter, sizeof idleAfter);
  if (ssl) SSL_set_fd(ssl, fd);
}

TlsTransport::~TlsTransport() {
  if (ssl) {
    sayGoodbye();
    SSL_free(ssl);
  }
  ::close(fd);
}

void TlsTransport::sayGoodbye() {
  if (!established || broken || goodbyeSent) return;
  goodbyeSent = true;
  // One call: sends close_notify and does not wait for the peer's.
  ERR_clear_error();
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
}

bool TlsTransport::Begin(std::chrono::steady_clock::time_point deadline) {
  if (!ssl) {
    broken = true;
    failures.Count(HandshakeFailure::Protocol);
    return false;
  }
  auto fail = [&](HandshakeFailure reason) {
    broken = true;
    ERR_clear_error();
    failures.Count(std::chrono::steady_clock::now() >= deadline ? HandshakeFailure::Timeout : reason);
    return false;
  };
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_accept(ssl);
    if (ret == 1) break;
    const int error = SSL_get_error(ssl, ret);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      return fail(classify(ssl, error, ERR_peek_last_error()));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(HandshakeFailure::Timeout);
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return fail(HandshakeFailure::Closed);
    if (n == 0) return fail(HandshakeFailure::Timeout);
  }
  established = true;
  peerName = verifiedPeerName(ssl);
  kernelSends = BIO_get_ktls_send(SSL_get_wbio(ssl)) != 0;
  return true;
}

ssize_t TlsTransport::failed(int ret) {
  const int saved = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      errno = EAGAIN;
      break;
    case SSL_ERROR_SYSCALL:
      broken = true;
      errno = saved != 0 ? saved : ECONNRESET;
      break;
    default:
      broken = true;
      errno = EPROTO;
      break;
  }
  ERR_clear_error();
  return -1;
}

ssize_t TlsTransport::Recv(char* data, size_t size) {
  if (!established || broken) {
    errno = ECONNRESET;
    return -1;
  }
  size_t n = 0;
  ERR_clear_error();
  const int ret = SSL_read_ex(ssl, data, size, &n);
  if (ret == 1) return static_cast<ssize_t>(n);
  if (SSL_get_error(ssl, ret) == SSL_ERROR_ZERO_RETURN) return 0;
  return failed(ret);
}

int TlsTransport::Poll(int timeoutMs) {
  if (ssl && SSL_has_pending(ssl)) return 1;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs);
}

bool TlsTransport::Pending() { return ssl && SSL_has_pending(ssl); }

ssize_t TlsTransport::Send(const iovec* pieces, size_t count, bool more) {
  (void)more;  // the records go out as written; a large file is corked
  if (!established || broken) {
    errno = EPIPE;
    return -1;
  }
  if (count == 0) return 0;
  const void* data = pieces[0].iov_base;
  size_t size = pieces[0].iov_len;
  // Leading pieces that fit go out together, as one record: a head and a
  // small body then cost one record and one segment, not one each.
  thread_local char gathered[gatherBytes];
  if (count > 1 && size < gatherBytes) {
    size = 0;
    for (size_t i = 0; i < count && size + pieces[i].iov_len <= gatherBytes; ++i) {
      std::memcpy(gathered + size, pieces[i].iov_base, pieces[i].iov_len);
      size += pieces[i].iov_len;
    }
    data = gathered;
  }
  size_t n = 0;
  ERR_clear_error();
  const int ret = SSL_write_ex(ssl, data, size, &n);
  if (ret == 1) return static_cast<ssize_t>(n);
  return failed(ret);
}

ssize_t TlsTransport::SendFile(int fileFd, off_t* offset, size_t size) {
  if (!established || broken) {
    errno = EPIPE;
    return -1;
  }
  if (kernelSends) {
    off_t at = offset ? *offset : ::lseek(fileFd, 0, SEEK_CUR);
    if (at < 0) return -1;
    ERR_clear_error();
    const ossl_ssize_t n = SSL_sendfile(ssl, fileFd, at, size, 0);
    if (n < 0) return failed(static_cast<int>(n));
    if (offset) {
      *offset += n;
    } else {
      ::lseek(fileFd, at + n, SEEK_SET);
    }
    return n;
  }
  // Without the kernel's help every byte passes through the encryption
  // here: read in large blocks, so the file costs few reads.
  thread_local std::unique_ptr<char[]> block(new char[fileBlock]);
  const size_t want = std::min(size, fileBlock);
  const ssize_t got = offset ? ::pread(fileFd, block.get(), want, *offset) : ::read(fileFd, block.get(), want);
  if (got <= 0) return got;
  size_t n = 0;
  ERR_clear_error();
  const int ret = SSL_write_ex(ssl, block.get(), static_cast<size_t>(got), &n);
  if (ret != 1) return failed(ret);
  if (offset) *offset += got;
  return got;
}

void TlsTransport::ShutdownWrite() {
  sayGoodbye();
  ::shutdown(fd, SHUT_WR);
}

void TlsTransport::Cork(bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The records' bytes the kernel holds unacknowledged, as for plain TCP.
int64_t TlsTransport::Unsent() {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

}  // namespace tolvane::tls

#if defined(__SANITIZE_ADDRESS__)
// libcrypto keeps a random generator per thread (the handshake's key
// shares draw from it) in a thread-local slot that LeakSanitizer does not
// scan, and frees it when the thread ends; the server's worker threads are
// still running when the process exits, so theirs are reported. libcrypto
// has no frame pointers, so the reports name only its allocators: those
// are set aside, for the library's own memory only.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:CRYPTO_zalloc\nleak:CRYPTO_malloc\nleak:CRYPTO_realloc\nleak:CRYPTO_strdup\n"
         "leak:CRYPTO_strndup\nleak:OPENSSL_sk_deep_copy\nleak:ossl_provider_set_operation_bit\n";
}
#endif
