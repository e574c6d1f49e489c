// The HTTP/1.1 server over TCP, which knows nothing of artifacts (the
// artifact endpoints are service/server.h). A few worker threads serve
// every connection: one waiting for its next request holds no thread, a
// worker serves it while its requests keep coming, and a request whose
// client is slow gives its worker back while its socket would block (it
// runs on a fiber of its own); requests are parsed with Beast's parser and
// handed to one handler.
// No time-outs; persistent connections; request heads up to 1 MiB.
// ListenAndServe runs on one thread; Shutdown may be called from another.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/http/observer.h"
#include "internal/io/file.h"
#include "internal/http/response_writer.h"
#include "internal/http/transport.h"

namespace tolvane::http {

// The result of ListenAndServe once Shutdown has begun.
extern const Error ErrServerClosed;
// What Shutdown reports when its deadline passes first.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// How the kernel finds a peer that vanished without closing (a machine
// that died sends neither FIN nor RST): keep-alive probes once a connection
// has been quiet for idle, and a bound on how long sent data may stay
// unacknowledged. A live client answers probes and acknowledges what it
// reads, however slowly, so neither limits a slow client. The defaults are
// the service's; tests give shorter ones.
struct PeerProbe {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int count = 9;
  // idle + count * interval. Once set, Linux drops a quiet connection by
  // this bound instead of counting probes, so the two agree; it also ends
  // a send that the peer has stopped acknowledging.
  std::chrono::milliseconds userTimeout{150000};
};

class Server {
 public:
  // addr is "host:port"; an empty host listens on every interface,
  // "[::1]:8080" and host names work.
  Server(std::string addr, Handler handler, PeerProbe probe = {});
  // A server that reports its connections and requests to observer, which
  // must outlive every worker thread (in practice: the process).
  Server(std::string addr, Handler handler, Observer* observer, PeerProbe probe = {});
  // Stops serving without waiting: the listener and every connection's
  // socket are shut; handlers still running finish on their own threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves every connection over the transport factory makes for it (an
  // encrypting one), which must outlive the server. A connection whose
  // transport has not begun (Transport::Begin) within startTimeout of its
  // accept is closed. Call before ListenAndServe.
  void UseTransport(TransportFactory& factory, std::chrono::milliseconds startTimeout = std::chrono::seconds(10));

  // Serves on listener, a listening socket that whoever started the process
  // handed over, instead of binding the address. The socket stays theirs
  // too: Shutdown stops accepting on it and closes this process's
  // descriptor, leaving it listening, so connections that arrive meanwhile
  // wait in its queue for the next holder. It must be non-blocking. Call
  // before ListenAndServe.
  Error UseListener(io::File listener);

  // Listens and serves until Shutdown; returns ErrServerClosed then, or the
  // error that stopped it (an address that cannot be used, ...).
  Error ListenAndServe();

  // Closes the listener at once, closes idle connections, and waits until
  // active ones have finished their current request, or until deadline
  // (then ErrDeadlineExceeded). A connection that lingers after its last
  // answer (until the client has it all) is active; its linger ends by
  // deadline.
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // True while the listener is open and accepting: from the moment
  // ListenAndServe has bound it until Shutdown begins.
  bool Accepting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tolvane::http
