#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Conn::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool Conn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads more bytes into buf; false on EOF, error or deadline.
bool Conn::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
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
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[4096];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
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
