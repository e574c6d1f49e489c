#include "tests/support/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/digest/digest_field.h"
#include "internal/digest/sha256.h"

namespace tolvane::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string reasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Status";
  }
}

}  // namespace

bool FaultConn::waitReadable(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int n = poll(fds, 2, static_cast<int>(timeout.count()));
  return n > 0 && fds[0].revents != 0 && fds[1].revents == 0;
}

bool FaultConn::ReadHead(SeenRequest& into) {
  for (;;) {
    auto end = buffered.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffered.substr(0, end);
      buffered.erase(0, end + 4);
      into.at = std::chrono::steady_clock::now();
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      into.method = first.substr(0, sp1);
      into.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        into.headers[lower(line.substr(0, colon))] = value;
      }
      return true;
    }
    if (!waitReadable(std::chrono::seconds(30))) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffered.append(buf, static_cast<size_t>(n));
  }
}

std::string FaultConn::ReadBody(size_t n) {
  std::string out = buffered.substr(0, std::min(n, buffered.size()));
  buffered.erase(0, out.size());
  while (out.size() < n) {
    if (!waitReadable(std::chrono::seconds(30))) break;
    char buf[65536];
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string FaultConn::ReadUntilClosed(std::chrono::milliseconds timeout) {
  std::string out = std::move(buffered);
  buffered.clear();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(left)) break;
    char buf[65536];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool FaultConn::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void FaultConn::Hold(std::chrono::milliseconds longest) {
  // Reads nothing: waits for the close (the peer's FIN or reset) or stop.
  const auto deadline = std::chrono::steady_clock::now() + longest;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
  }
}

void FaultConn::Reset() {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

FaultServer::FaultServer(std::vector<Step> steps, int rcvbuf) : script(std::move(steps)) {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set on the listener, the buffer size is what accepted sockets start
  // with, before the window is first announced.
  if (rcvbuf > 0) setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 16) != 0) {
    ADD_FAILURE() << "fault server cannot listen: " << std::strerror(errno);
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(stopPipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  thread = std::thread([this] { serve(); });
}

FaultServer::~FaultServer() {
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(stopPipe[1], &byte, 1);
  thread.join();
  close(listenFd);
  close(stopPipe[0]);
  close(stopPipe[1]);
}

void FaultServer::serve() {
  for (size_t i = 0;; ++i) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections.fetch_add(1);
    FaultConn conn(fd, stopPipe[0]);
    SeenRequest request;
    if (!script.empty()) script[std::min(i, script.size() - 1)](conn, request);
    close(fd);
    sync::MutexLock lock(mu);
    seen.push_back(std::move(request));
    seenGrew.NotifyAll();
  }
}

std::vector<SeenRequest> FaultServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sync::MutexLock lock(mu);
  while (seen.size() < n) {
    if (!seenGrew.WaitUntil(mu, deadline)) break;
  }
  return seen;
}

std::vector<SeenRequest> FaultServer::Requests() const {
  sync::MutexLock lock(mu);
  return seen;
}

std::string FaultServer::Answer(int status, const std::vector<std::string>& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  bool hasLength = false;
  for (const auto& h : headers) {
    out += h + "\r\n";
    if (lower(h.substr(0, 15)) == "content-length:") hasLength = true;
  }
  if (!hasLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string PatternBytes(size_t len, unsigned seed) {
  std::string out(len, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

std::string ReprDigestOf(const std::string& data) {
  return digest::DigestFieldValue(digest::Sha256Of(data).value);
}

std::string HexDigestOf(const std::string& data) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest::Sha256Of(data).value) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace tolvane::testing
