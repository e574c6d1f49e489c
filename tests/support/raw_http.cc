#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <strings.h>

namespace tolvane::testing {

std::string Response::Header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool Response::HasHeader(const std::string& name) const { return HeaderCount(name) > 0; }

int Response::HeaderCount(const std::string& name) const {
  int n = 0;
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) ++n;
  }
  return n;
}

Conn::Conn(int port, const std::string& host) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Conn::tlsSession {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool closeNotify = false;
  ~tlsSession() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

std::string lastTlsError() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

}  // namespace

Conn::Conn(int port, const TlsClient& options, const std::string& host) : Conn(port, host) {
  if (fd_ < 0) {
    tlsError_ = "connect failed";
    return;
  }
  tls = std::make_unique<tlsSession>();
  // As the server does: no clean-up at exit under threads still using it.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  tls->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
  bool loaded = SSL_CTX_load_verify_locations(tls->ctx, options.caFile.c_str(), nullptr) == 1;
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(tls->ctx, options.maxVersion);
  if (!options.certFile.empty()) {
    loaded = loaded && SSL_CTX_use_certificate_chain_file(tls->ctx, options.certFile.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(tls->ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  }
  tls->ssl = SSL_new(tls->ctx);
  SSL_set_fd(tls->ssl, fd_);
  SSL_set_tlsext_host_name(tls->ssl, options.serverName.c_str());
  SSL_set1_host(tls->ssl, options.serverName.c_str());
  if (!loaded || SSL_connect(tls->ssl) != 1) {
    tlsError_ = loaded ? lastTlsError() : "client files not loaded: " + lastTlsError();
    Close();
    return;
  }
  // TLS 1.3 tells a refused client certificate only with the first read
  // after the handshake: look for such an alert now, without waiting long.
  // The socket does not block meanwhile: tickets the server sends are read,
  // and then there is nothing more until a request goes out.
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 50) > 0) {
    const int flags = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char c;
    size_t got = 0;
    const bool failed = SSL_peek_ex(tls->ssl, &c, 1, &got) != 1 && SSL_get_error(tls->ssl, 0) != SSL_ERROR_WANT_READ;
    fcntl(fd_, F_SETFL, flags);
    if (failed) {
      tlsError_ = lastTlsError();
      Close();
    }
  }
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  tls.reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Conn::ShutdownWrite() {
  if (fd_ < 0) return;
  if (tls) SSL_shutdown(tls->ssl);
  shutdown(fd_, SHUT_WR);
}

std::string Conn::PeerName() const {
  if (!tls) return "";
  X509* cert = SSL_get0_peer_certificate(tls->ssl);
  if (!cert) return "";
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  return name;
}

bool Conn::GotCloseNotify() const { return tls && tls->closeNotify; }

bool Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (tls) {
      size_t n = 0;
      if (SSL_write_ex(tls->ssl, bytes.data() + off, bytes.size() - off, &n) != 1) return false;
      off += n;
      continue;
    }
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

long Conn::receive(char* data, size_t size) {
  if (!tls) return recv(fd_, data, size, 0);
  size_t n = 0;
  if (SSL_read_ex(tls->ssl, data, size, &n) == 1) return static_cast<long>(n);
  int e = SSL_get_error(tls->ssl, 0);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) {
    tls->closeNotify = true;
    return 0;
  }
  return e == SSL_ERROR_SYSCALL ? 0 : -1;
}

bool Conn::pendingInput() const { return tls && SSL_has_pending(tls->ssl); }

// Reads more bytes into buf; false on EOF, error or deadline.
bool Conn::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = pendingInput() ? 1 : poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char tmp[65536];
    long n = receive(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

Response Conn::Read(bool head, std::chrono::milliseconds timeout) {
  Response r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return r;
  }
  std::string headText = buf.substr(0, end + 2);
  buf.erase(0, end + 4);
  size_t lineEnd = headText.find("\r\n");
  std::string statusLine = headText.substr(0, lineEnd);
  size_t sp1 = statusLine.find(' ');
  r.proto = statusLine.substr(0, sp1);
  r.status = std::atoi(statusLine.c_str() + sp1 + 1);
  size_t sp2 = statusLine.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) r.reason = statusLine.substr(sp2 + 1);
  size_t pos = lineEnd + 2;
  while (pos < headText.size()) {
    size_t e = headText.find("\r\n", pos);
    std::string line = headText.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(name, value);
  }
  bool noBody = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  r.hasContentLength = r.HasHeader("Content-Length");
  r.chunked = strcasecmp(r.Header("Transfer-Encoding").c_str(), "chunked") == 0;
  if (noBody) return r;
  if (r.chunked) {
    for (;;) {
      size_t e;
      while ((e = buf.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return r;
      }
      size_t size = std::strtoul(buf.c_str(), nullptr, 16);
      buf.erase(0, e + 2);
      if (size == 0) {
        // Trailer section ends with an empty line.
        while ((e = buf.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return r;
        }
        buf.erase(0, e + 2);
        return r;
      }
      while (buf.size() < size + 2) {
        if (!fill(deadline)) return r;
      }
      r.body.append(buf, 0, size);
      buf.erase(0, size + 2);
    }
  }
  if (r.hasContentLength) {
    size_t len = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
    while (buf.size() < len) {
      if (!fill(deadline)) break;
    }
    size_t take = std::min(len, buf.size());
    r.body = buf.substr(0, take);
    buf.erase(0, take);
    return r;
  }
  // Delimited by the connection's end.
  while (fill(deadline)) {
  }
  r.body = std::move(buf);
  buf.clear();
  return r;
}

std::string Conn::ReadUntilClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out = std::move(buf);
  buf.clear();
  return out;
}

bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (!pendingInput() && poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    long n = receive(tmp, sizeof tmp);
    if (n <= 0) return true;
    buf.append(tmp, static_cast<size_t>(n));
    return false;
  }
}

Response Roundtrip(int port, const std::string& request, bool head) {
  Conn c(port);
  if (!c.connected()) return Response{};
  c.Send(request);
  return c.Read(head);
}

std::string MetricSample(int port, const std::string& sample) {
  std::string text = GetOnceListening(port, "/metrics").body;
  size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return "<absent>";
  at += sample.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

Response GetOnceListening(int port, const std::string& path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Response r = Roundtrip(port, MakeRequest("GET", path));
    if (r.status != 0 || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string MakeRequest(const std::string& method, const std::string& target, const std::string& extraHeaders,
                        const std::string& body, bool withLength) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
  if (!body.empty() || withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

}  // namespace tolvane::testing
