// One accepted TCP connection: its descriptor and addresses, a read buffer,
// and writes that send every byte. Used by one thread at a time, the one
// serving the connection;
// the server may shutdown(2) fd() from another thread to wake a blocked read.
// On a fiber (internal/fiber), a read or write of a non-blocking
// descriptor that would wait parks the fiber instead, with the epoll
// events it waits for (EPOLLIN | EPOLLRDHUP, or EPOLLOUT) as the reason:
// whoever resumes it once they came sees the call go on.
// Its system calls go through a Transport: the descriptor's own, or one a
// test supplies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/http/response_writer.h"
#include "internal/http/transport.h"
#include "internal/io/reader.h"

namespace tolvane::http {

class Socket {
 public:
  Socket(int fd, std::string localAddr, std::string remoteAddr);
  // Over transport, which must outlive the Socket; fd() is -1.
  Socket(Transport& transport, std::string localAddr, std::string remoteAddr);
  // Over a transport of its own, destroyed with the Socket; fd() is -1.
  Socket(std::unique_ptr<Transport> transport, std::string localAddr, std::string remoteAddr);
  ~Socket();  // closes the descriptor
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return own.fd(); }
  const std::string& localAddr() const { return local; }
  const std::string& remoteAddr() const { return remote; }

  // The transport's start (a handshake), finished by deadline; false: the
  // connection is over.
  bool Begin(std::chrono::steady_clock::time_point deadline) { return io->Begin(deadline); }
  // True when a read would find bytes without waiting for the peer.
  bool InputReady() const { return in.start != in.end || io->Pending() || io->Poll(0) > 0; }
  // True when the transport holds bytes that the descriptor's readiness
  // does not announce: a read finds them without waiting.
  bool TransportPending() const { return io->Pending(); }
  // The verified subject name of the peer's certificate; empty without one.
  const std::string& PeerCertificateName() const { return io->PeerCertificateName(); }

  // Bytes received and not yet consumed; valid until the next Fill or
  // Consume.
  std::string_view buffered() const { return {in.data + in.start, in.end - in.start}; }
  // Drops the first n buffered bytes; n must not exceed buffered().size()
  // (a larger n drops them all).
  void Consume(size_t n);
  // Receives more bytes into the buffer. n == 0 and no error at EOF.
  io::ReadResult Fill();
  // Receives up to len bytes straight into data, bypassing the buffer,
  // which must be empty (no byte may overtake one already buffered): a
  // large body read then costs one copy and one system call. n == 0 and no
  // error at EOF.
  io::ReadResult ReceiveInto(char* data, size_t len);

  // Sends all of each piece, in order. more: the bytes may wait in the
  // kernel for what the next write or SendFile sends (MSG_MORE), so that a
  // head and its body share segments.
  Error Write(std::initializer_list<std::string_view> pieces, bool more = false);

  // Sends up to count bytes from fileFd's current offset with sendfile(2),
  // advancing that offset; stops early only on a failure or the file's end.
  SendFileResult SendFile(int fileFd, int64_t count);
  // The same from offset, leaving fileFd's own offset where it is.
  SendFileResult SendFileAt(int fileFd, int64_t offset, int64_t count);

  // Ends the connection so that a response already sent still reaches the
  // client: sends FIN, then discards what the client still sends until the
  // client closes, every byte sent has been acknowledged, or the bounds of
  // LingerWatch (linger.h) run out, until at the latest (closing with
  // unread input would reset the connection and destroy what the client
  // has not received yet).
  void Linger(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  // The steps of Linger, for a caller that lingers many connections at once.
  // Sends FIN: nothing more goes out.
  void ShutdownWrite();
  // Bytes sent and not yet acknowledged by the peer.
  int64_t Unsent();
  struct Discarded {
    size_t bytes = 0;
    bool over = false;  // the peer closed, or the connection failed
  };
  // Reads once into scratch and forgets it; waits only as a read does.
  Discarded Discard(char* scratch, size_t size);

  // The read buffer, which a connection that waits between requests need
  // not keep: a thread that serves many connections lends each its own
  // buffer while it serves it and takes it back, empty, afterwards.
  class Buffer {
   public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Forgets what it holds (the pages stay mapped for the next use).
    void Clear() { start = end = 0; }

   private:
    friend class Socket;
    char* data = nullptr;  // capacity bytes, mapped on first use
    size_t capacity = 0;
    size_t start = 0, end = 0;
  };
  // Exchanges the socket's buffer, with whatever it holds, for other.
  void SwapBuffer(Buffer& other);

 private:
  Error opError(const char* op, int number) const;
  // at: the position to send from, advanced; null for the file's offset.
  SendFileResult sendFile(int fileFd, off_t* at, int64_t count);
  bool resize(size_t cap);
  // Releases the buffer's memory while the peer sends nothing, then waits
  // for the next byte.
  void waitIdle();
  // Waits until a write to the descriptor can go on (on a fiber: parks
  // it); false over another transport, which blocks instead.
  bool awaitOutput();
  // True when a read or write that would block parks the calling fiber
  // instead of waiting: the descriptor's own transport, on a fiber.
  bool parks() const;

  FdTransport own;  // the descriptor's; unused (fd -1) over a given transport
  std::unique_ptr<Transport> owned;  // a transport the Socket was given to keep
  Transport* io;
  std::string local, remote;
  Buffer in;
};

}  // namespace tolvane::http
