// A scripted HTTP server on loopback for the faults a real service will
// not produce on demand: each accepted connection is handed to the next
// step of a script, which reads the request and answers, or cuts,
// stalls, corrupts or refuses as the test wants. Connections are served
// one after another on one thread; what the steps saw is kept for the
// test. The test's thread and the server's share only what the lock
// guards.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/sync/mutex.h"

namespace tolvane::testing {

struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // what the step read of it
  std::chrono::steady_clock::time_point at;    // when the head was complete
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FaultConn {
 public:
  FaultConn(int fd, int stopFd) : fd(fd), stopFd(stopFd) {}
  // Reads the request head; false when the peer closed first.
  bool ReadHead(SeenRequest& into);
  // Reads up to n body bytes (fewer when the peer closes).
  std::string ReadBody(size_t n);
  // Reads until the peer closes or timeout passes; the bytes read.
  std::string ReadUntilClosed(std::chrono::milliseconds timeout);
  // Writes all of data; false when the peer is gone.
  bool Send(const std::string& data);
  // Sends nothing more until the peer closes, the server stops or at most
  // longest passes. (A peer that closes with unsent data before a closed
  // window never gets its FIN through.)
  void Hold(std::chrono::milliseconds longest = std::chrono::seconds(60));
  // Closes with a reset instead of a FIN.
  void Reset();

 private:
  bool waitReadable(std::chrono::milliseconds timeout);
  int fd, stopFd;
  std::string buffered;  // read past the head
};

class FaultServer {
 public:
  // A step gets the connection and the request record it may fill; the
  // record is kept once the step returns.
  using Step = std::function<void(FaultConn&, SeenRequest&)>;

  // Steps for connections 1, 2, ...; connections past the script get the
  // last step again. rcvbuf, when not 0, is the receive buffer of every
  // connection, so that a server that stops reading stops the sender soon.
  explicit FaultServer(std::vector<Step> script, int rcvbuf = 0);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The records of the connections whose steps have returned.
  std::vector<SeenRequest> Requests() const;
  // Waits until n steps have returned (or timeout passes), then Requests().
  std::vector<SeenRequest> WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Connections() const { return connections.load(); }

  // An answer's text: status line, headers, a Content-Length of body
  // unless headers hold one, and body.
  static std::string Answer(int status, const std::vector<std::string>& headers, const std::string& body);

 private:
  void serve();
  std::vector<Step> script;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  int port_ = 0;  // named apart from its accessor port()
  std::atomic<int> connections{0};
  mutable sync::Mutex mu;
  mutable sync::CondVar seenGrew;
  std::vector<SeenRequest> seen GUARDED_BY(mu);
  std::thread thread;
};

// Deterministic bytes for artifacts in tests.
std::string PatternBytes(size_t len, unsigned seed);
// The Repr-Digest value and the hexadecimal SHA-256 of data.
std::string ReprDigestOf(const std::string& data);
std::string HexDigestOf(const std::string& data);

}  // namespace tolvane::testing
