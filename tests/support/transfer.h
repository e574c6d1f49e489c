// Artifact uploads and downloads that stream over a plain socket, digest
// what they move, and can go away at a chosen point: inside the request
// head, inside the body, before the answer, or part way through it. Used by
// the fault and load tests, which must know exactly what was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::testing {

// Deterministic bytes of any length from a seed.
class Content {
 public:
  explicit Content(uint64_t seed) : state(seed | 1) {}
  void Fill(char* buf, size_t len);
  std::string Bytes(size_t len) {
    std::string out(len, '\0');
    Fill(out.data(), len);
    return out;
  }

 private:
  uint64_t state;
};

// A digest over a byte stream that does not depend on how it was cut.
class Digest {
 public:
  void Add(const char* data, size_t len);
  uint64_t hash() const { return hash_; }
  uint64_t size() const { return size_; }
  bool operator==(const Digest& o) const { return hash_ == o.hash_ && size_ == o.size_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;  // named apart from its accessor hash()
  uint64_t size_ = 0;  // named apart from its accessor size()
};

// The digest of size bytes of Content(seed).
Digest DigestOf(uint64_t seed, uint64_t size);

// Sends all len bytes on a socket; false once a send fails.
bool SendAll(int fd, const char* data, size_t len);

// The exact request heads that TransferClient sends, so that tests can
// place departures by offset.
std::string UploadHead(const std::string& id, uint64_t size);
std::string DownloadRequest(const std::string& id, bool head);

// Where a client stops and goes away. Offsets count from the first byte of
// the request (head included), or of the response (head included).
struct Departure {
  enum class Where { Never, InRequest, InResponse };
  Where where = Where::Never;
  uint64_t at = 0;
  // Close with a reset (SO_LINGER 0) instead of an orderly close.
  bool reset = false;

  static Departure Never() { return {}; }
  static Departure InRequest(uint64_t at, bool reset = false) { return {Where::InRequest, at, reset}; }
  static Departure InResponse(uint64_t at, bool reset = false) { return {Where::InResponse, at, reset}; }
};

struct Outcome {
  bool connected = false;
  bool requestSent = false;  // every byte of the request went out
  // False with a status: the server answered before the request was whole.
  int status = 0;             // 0 when no whole status line was read
  int64_t contentLength = -1;
  bool bodyComplete = false;  // the whole framed body arrived
  Digest body;                 // of the response body bytes read
  std::string smallBody;      // the body itself, when at most 4 KiB
  bool keepAlive = true;      // the server left the connection open
};

// One client connection, reopened as needed; a departure closes it.
class TransferClient {
 public:
  explicit TransferClient(int port) : port(port) {}
  ~TransferClient();
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  // POST /artifact?id=id with size bytes of Content(seed) and a
  // Content-Length, reading the answer unless the client departs first.
  Outcome Upload(const std::string& id, uint64_t size, uint64_t seed, Departure d = Departure::Never());
  // GET or HEAD /artifact?id=id, digesting the body as it arrives.
  Outcome Download(const std::string& id, bool head = false, Departure d = Departure::Never());

  // Closes the connection, if open; the next request opens a new one.
  void Close() { drop(false); }

  // Bytes of request and response bodies moved so far.
  uint64_t BodyBytes() const { return bodyBytes; }
  // Gives up on a silent server after this long (a failure, not a wait).
  std::chrono::seconds patience{120};

 private:
  bool ensureOpen();
  void drop(bool reset);
  enum class Sent { All, Departed, Failed, Answered };
  // Sends len bytes, or fewer when the departure point comes first (the
  // client then goes away), the send fails (connection dropped), or the
  // server answers before the request is complete.
  Sent sendUpTo(const char* data, size_t len, uint64_t& sent, const Departure& d);
  void readResponse(bool head, const Departure& d, Outcome& out);
  bool fill();

  int port;
  int fd = -1;
  std::string received;
  uint64_t bodyBytes = 0;
};

}  // namespace tolvane::testing
