// Where a connection's bytes come from and go to, below Socket's buffering:
// the few calls Socket makes of the system, as an interface, so that tests
// and the fuzz targets can serve a connection from memory, and an encrypting
// transport can sit where FdTransport does. Each call behaves like the
// system call it is named for: a count, or -1 with errno set (EINTR is
// retried by the caller).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::http {

class Transport {
 public:
  virtual ~Transport() = default;
  // recv(2): up to size bytes; 0 once the peer has ended its side. EAGAIN
  // when no byte came within the idle time (Socket then releases its buffer
  // and waits with Poll).
  virtual ssize_t Recv(char* data, size_t size) = 0;
  // poll(2) for input: 1 when Recv will not block, 0 when timeoutMs ran out
  // first (-1: no limit).
  virtual int Poll(int timeoutMs) = 0;
  // sendmsg(2) of count pieces; more: like MSG_MORE.
  virtual ssize_t Send(const iovec* pieces, size_t count, bool more) = 0;
  // sendfile(2): up to size bytes from *offset, advancing it, or from
  // fileFd's own offset when offset is null; 0 at the file's end.
  virtual ssize_t SendFile(int fileFd, off_t* offset, size_t size) = 0;
  // shutdown(2) of the sending side.
  virtual void ShutdownWrite() = 0;
  // TCP_CORK: while on, only full segments go out; turning it off sends
  // what is held. Nothing for a transport without segments.
  virtual void Cork(bool on) { (void)on; }
  // SIOCOUTQ: bytes sent and not yet acknowledged by the peer. 0 for a
  // transport without a send queue, whose bytes are delivered as sent.
  virtual int64_t Unsent() { return 0; }

  // What the transport must do before the first request's bytes can be
  // read (a handshake), finished by deadline. False: the connection is
  // over, without an answer.
  virtual bool Begin(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return true;
  }
  // True when the transport holds received bytes that Recv has not handed
  // out yet: the descriptor's readiness does not announce those.
  virtual bool Pending() { return false; }
  // The subject common name of the certificate the peer presented and the
  // transport verified; empty when there is none.
  virtual const std::string& PeerCertificateName() const {
    static const std::string none;
    return none;
  }
};

// Makes the transport of each connection a server accepts, for a listener
// that does not speak plain TCP. Called on the accepting thread; safe for
// concurrent use.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  // A transport over the connected descriptor fd, which it owns from now on
  // and closes when it goes.
  virtual std::unique_ptr<Transport> Wrap(int fd) = 0;
};

// A connected TCP descriptor, closed on destruction (none when fd < 0).
// Its receive time-out makes Recv report an idle connection.
class FdTransport final : public Transport {
 public:
  explicit FdTransport(int fd);
  ~FdTransport() override;
  FdTransport(const FdTransport&) = delete;
  FdTransport& operator=(const FdTransport&) = delete;

  int fd() const { return fd_; }

  ssize_t Recv(char* data, size_t size) override;
  int Poll(int timeoutMs) override;
  ssize_t Send(const iovec* pieces, size_t count, bool more) override;
  ssize_t SendFile(int fileFd, off_t* offset, size_t size) override;
  void ShutdownWrite() override;
  void Cork(bool on) override;
  int64_t Unsent() override;

 private:
  int fd_;  // named apart from its accessor fd()
};

}  // namespace tolvane::http
