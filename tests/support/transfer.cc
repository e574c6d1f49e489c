#include "tests/support/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tolvane::testing {

// These two loops touch every byte the tests move, only in the caller's
// buffer; sanitizer checks there would only slow the clients down, so the
// service would see less load.
#define TOLVANE_UNCHECKED __attribute__((no_sanitize("address", "thread", "undefined")))

TOLVANE_UNCHECKED void Content::Fill(char* buf, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    buf[i] = static_cast<char>(state >> 56);
  }
}

TOLVANE_UNCHECKED void Digest::Add(const char* data, size_t len) {
  for (size_t i = 0; i < len; ++i) hash_ = (hash_ ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
  size_ += len;
}

Digest DigestOf(uint64_t seed, uint64_t size) {
  Content content(seed);
  Digest d;
  std::vector<char> buf(1 << 16);
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    content.Fill(buf.data(), n);
    d.Add(buf.data(), n);
    left -= n;
  }
  return d;
}

bool SendAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string UploadHead(const std::string& id, uint64_t size) {
  return "POST /artifact?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n";
}

std::string DownloadRequest(const std::string& id, bool head) {
  return std::string(head ? "HEAD" : "GET") + " /artifact?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

namespace {

constexpr size_t smallBodyMax = 4096;

std::string headerValue(const std::string& head, const char* name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    size_t colon = head.find(':', start);
    if (colon != std::string::npos && colon < end) {
      std::string key = head.substr(start, colon - start);
      if (strcasecmp(key.c_str(), name) == 0) {
        size_t v = head.find_first_not_of(' ', colon + 1);
        return v < end ? head.substr(v, end - v) : "";
      }
    }
    pos = end;
  }
  return "";
}

}  // namespace

TransferClient::~TransferClient() { drop(false); }

bool TransferClient::ensureOpen() {
  if (fd >= 0) return true;
  received.clear();
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    drop(false);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void TransferClient::drop(bool reset) {
  if (fd < 0) return;
  if (reset) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(fd);
  fd = -1;
  received.clear();
}

TransferClient::Sent TransferClient::sendUpTo(const char* data, size_t len, uint64_t& sent, const Departure& d) {
  size_t allowed = len;
  const bool departs = d.where == Departure::Where::InRequest && sent + len > d.at;
  if (departs) allowed = static_cast<size_t>(d.at - sent);
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (size_t off = 0; off < allowed;) {
    // A server that answers before the request is complete (an upload it
    // cannot store) stops reading it: the answer is what counts now.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      drop(false);
      return Sent::Failed;
    }
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      drop(false);
      return Sent::Failed;
    }
    if (r == 0) continue;
    if (p.revents & POLLIN) return Sent::Answered;
    if (p.revents & (POLLERR | POLLHUP)) {
      drop(false);
      return Sent::Failed;
    }
    ssize_t n = send(fd, data + off, allowed - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      drop(false);
      return Sent::Failed;
    }
    off += static_cast<size_t>(n);
    sent += static_cast<uint64_t>(n);
  }
  if (departs) {
    drop(d.reset);
    return Sent::Departed;
  }
  return Sent::All;
}

bool TransferClient::fill() {
  auto deadline = std::chrono::steady_clock::now() + patience;
  char tmp[1 << 16];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

void TransferClient::readResponse(bool head, const Departure& d, Outcome& out) {
  const bool departs = d.where == Departure::Where::InResponse;
  uint64_t consumed = 0;  // response bytes taken out of received
  // Takes up to n buffered bytes, stopping at the departure point; returns
  // how many were taken (0 once the client has departed or the peer is gone).
  auto take = [&](size_t want) -> std::string {
    while (received.empty()) {
      if (departs && consumed >= d.at) return "";
      if (!fill()) return "";
    }
    size_t n = std::min(want, received.size());
    if (departs) n = static_cast<size_t>(std::min<uint64_t>(n, d.at - consumed));
    std::string piece = received.substr(0, n);
    received.erase(0, n);
    consumed += n;
    return piece;
  };
  auto departed = [&] { return departs && consumed >= d.at; };

  std::string headText;
  size_t end;
  while ((end = headText.find("\r\n\r\n")) == std::string::npos) {
    if (departed()) return drop(d.reset);
    std::string piece = take(received.empty() ? 1 << 16 : received.size());
    if (piece.empty()) return drop(d.reset);
    headText += piece;
  }
  // Bytes read past the head go back in front of the buffer.
  received.insert(0, headText.substr(end + 4));
  consumed -= headText.size() - end - 4;
  headText.resize(end + 2);
  if (headText.compare(0, 5, "HTTP/") != 0 || headText.size() < 12) return drop(false);
  out.status = std::atoi(headText.c_str() + 9);
  std::string length = headerValue(headText, "Content-Length");
  if (!length.empty()) out.contentLength = std::atoll(length.c_str());
  out.keepAlive = strcasecmp(headerValue(headText, "Connection").c_str(), "close") != 0;
  const bool chunked = strcasecmp(headerValue(headText, "Transfer-Encoding").c_str(), "chunked") == 0;

  auto addBody = [&](const std::string& piece) {
    out.body.Add(piece.data(), piece.size());
    bodyBytes += piece.size();
    if (out.smallBody.size() + piece.size() <= smallBodyMax) out.smallBody += piece;
  };

  if (head || out.status == 204 || out.status == 304 || (out.status >= 100 && out.status < 200)) {
    out.bodyComplete = true;
  } else if (chunked) {
    for (;;) {
      std::string line;
      while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        std::string c = take(1);
        if (c.empty()) return drop(d.reset);
        line += c;
      }
      uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
      for (uint64_t left = size; left > 0;) {
        std::string piece = take(static_cast<size_t>(std::min<uint64_t>(left, 1 << 16)));
        if (piece.empty()) return drop(d.reset);
        addBody(piece);
        left -= piece.size();
      }
      if (take(2) != "\r\n") return drop(d.reset);
      if (size == 0) break;
    }
    out.bodyComplete = true;
  } else if (out.contentLength >= 0) {
    for (uint64_t left = static_cast<uint64_t>(out.contentLength); left > 0;) {
      std::string piece = take(static_cast<size_t>(std::min<uint64_t>(left, 1 << 16)));
      if (piece.empty()) return drop(d.reset);
      addBody(piece);
      left -= piece.size();
    }
    out.bodyComplete = true;
  } else {
    // Delimited by the close.
    for (std::string piece; !(piece = take(1 << 16)).empty();) addBody(piece);
    if (departed()) return drop(d.reset);
    out.bodyComplete = true;
    out.keepAlive = false;
  }
  // A client that departs at or past the response's end still goes away.
  if (departs) return drop(d.reset);
  if (!out.keepAlive) drop(false);
}

Outcome TransferClient::Upload(const std::string& id, uint64_t size, uint64_t seed, Departure d) {
  Outcome out;
  if (!ensureOpen()) return out;
  out.connected = true;
  std::string head = UploadHead(id, size);
  uint64_t sent = 0;
  Sent result = sendUpTo(head.data(), head.size(), sent, d);
  Content content(seed);
  std::vector<char> buf(1 << 16);
  for (uint64_t left = size; left > 0 && result == Sent::All;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    content.Fill(buf.data(), n);
    uint64_t before = sent;
    result = sendUpTo(buf.data(), n, sent, d);
    bodyBytes += sent - before;
    left -= n;
  }
  if (result == Sent::Departed || result == Sent::Failed) return out;
  out.requestSent = result == Sent::All;
  if (out.requestSent && d.where == Departure::Where::InRequest) {
    // Departing at or past the request's end: gone before the answer.
    drop(d.reset);
    return out;
  }
  readResponse(false, d, out);
  // An early answer leaves the rest of the request unsent: the connection
  // cannot carry another request.
  if (!out.requestSent) drop(false);
  return out;
}

Outcome TransferClient::Download(const std::string& id, bool head, Departure d) {
  Outcome out;
  if (!ensureOpen()) return out;
  out.connected = true;
  std::string request = DownloadRequest(id, head);
  uint64_t sent = 0;
  Sent result = sendUpTo(request.data(), request.size(), sent, d);
  if (result == Sent::Departed || result == Sent::Failed) return out;
  out.requestSent = result == Sent::All;
  if (out.requestSent && d.where == Departure::Where::InRequest) {
    drop(d.reset);
    return out;
  }
  readResponse(head, d, out);
  if (!out.requestSent) drop(false);
  return out;
}

}  // namespace tolvane::testing
