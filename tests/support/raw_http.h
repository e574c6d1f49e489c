// A small HTTP/1.x client over a plain socket for integration tests: it
// sends bytes exactly as given and parses what comes back, so tests can see
// framing (Content-Length, chunked, close-delimited) as the wire shows it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

struct Response {
  std::string proto;   // "HTTP/1.1"
  int status = 0;      // 0 when nothing could be read
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;    // de-chunked
  bool chunked = false;
  bool hasContentLength = false;

  // First value of a header (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  int HeaderCount(const std::string& name) const;
};

// How a Conn speaks TLS: the server's certificate must chain to caFile and
// name serverName; certFile and keyFile, when set, are the client's.
struct TlsClient {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string serverName = "localhost";
  int maxVersion = 0;  // 0: the library's highest; else a TLS1_x_VERSION
};

class Conn {
 public:
  explicit Conn(int port, const std::string& host = "127.0.0.1");
  // Over TLS: connected() only once the handshake succeeded, tlsError()
  // says why it did not.
  Conn(int port, const TlsClient& tls, const std::string& host = "127.0.0.1");
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all bytes; false when the peer is gone.
  bool Send(const std::string& bytes);
  // Reads one response. For a response to HEAD pass head = true (no body).
  // Returns status 0 when the connection closed before a status line.
  Response Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until the peer closes; returns everything read.
  std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the peer closes the connection (EOF or reset) within timeout
  // without sending anything more.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Half-closes the sending side.
  void ShutdownWrite();
  void Close();

  // Over TLS: why the handshake failed; the verified server's subject name.
  const std::string& tlsError() const { return tlsError_; }
  std::string PeerName() const;
  // Over TLS: whether the server ended with close_notify (rather than only
  // closing), once a read has met the end.
  bool GotCloseNotify() const;

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  // One receive: a count, 0 at the end, -1 on a failure.
  long receive(char* data, size_t size);
  bool pendingInput() const;
  int fd_ = -1;  // named apart from its accessor fd()
  std::string buf;
  struct tlsSession;
  std::unique_ptr<tlsSession> tls;
  std::string tlsError_;  // named apart from its accessor tlsError()
};

// Sends one request on a new connection and reads one response.
Response Roundtrip(int port, const std::string& request, bool head = false);

// GET path on port, tried again until a listener answers (a listener the
// service opens beside its API may come up a moment after it) or 10 s pass.
Response GetOnceListening(int port, const std::string& path);

// The value of one sample ("name{labels}") in the metrics that the admin
// listener on port serves at /metrics, as written; "<absent>" when the
// exposition has no such sample.
std::string MetricSample(int port, const std::string& sample);

// A simple request: METHOD target HTTP/1.1, Host, optional extra header
// lines (each ended by \r\n) and a body with its Content-Length.
std::string MakeRequest(const std::string& method, const std::string& target,
                        const std::string& extraHeaders = "", const std::string& body = "",
                        bool withLength = false);

}  // namespace tolvane::testing
