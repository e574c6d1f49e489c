// Listen and address formatting. No shared state.
#include "internal/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

Error addrError(std::string_view addr, const char* why) {
  return NewError("address " + std::string(addr) + ": " + why);
}

struct addrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addrError(addr, "missing port in address");
  std::string_view h;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (close + 1 == addr.size()) return addrError(addr, "missing port in address");
    if (close + 1 != colon) {
      return addrError(addr, addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = addr.substr(1, close - 1);
    if (h.find('[') != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
  } else {
    h = addr.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return addrError(addr, "too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos) return addrError(addr, "unexpected '[' in address");
  }
  std::string_view p = addr.substr(colon + 1);
  if (p.find_first_of("[]") != std::string_view::npos) return addrError(addr, "unexpected ']' in address");
  host.assign(h);
  port.assign(p);
  return Error();
}

ListenResult Listen(const std::string& addr) {
  auto fail = [&](Error cause) {
    return ListenResult{io::File(), WrapError("listen tcp " + addr + ": " + cause.Text(), cause)};
  };
  auto failErrno = [&](const char* op, int number) {
    return ListenResult{io::File(),
                        WrapError("listen tcp " + addr + ": " + op + ": " + ErrnoText(number), MakeErrno(number))};
  };

  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) return fail(err);
  if (port.empty()) port = "0";
  if (text::AllDigits(port) && (port.size() > 5 || std::stoi(port) > 65535)) {
    return fail(addrError(port, "invalid port"));
  }

  // An empty host means every interface: the IPv6 wildcard accepts IPv4
  // too once IPV6_V6ONLY is off; systems without IPv6 get the IPv4 one.
  bool wildcard = host.empty();
  static constexpr int wildcardFamilies[] = {AF_INET6, AF_INET};
  static constexpr int anyFamily[] = {AF_UNSPEC};
  std::span<const int> families(wildcard ? wildcardFamilies : anyFamily, wildcard ? 2 : 1);
  for (int family : families) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(wildcard ? nullptr : host.c_str(), port.c_str(), &hints, &raw);
    if (rc != 0) {
      if (rc == EAI_SERVICE) return fail(NewError("lookup " + port + ": unknown port"));
      if (wildcard && family == AF_INET6) continue;
      return fail(NewError("lookup " + host + ": " + gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, addrInfoFree> list(raw);

    const addrinfo* pick = list.get();
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }

    io::File socket(::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
      if (wildcard && family == AF_INET6 && errno == EAFNOSUPPORT) continue;
      return failErrno("socket", errno);
    }
    const int fd = socket.fd();
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (wildcard && pick->ai_family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
      return failErrno("bind", errno);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      return failErrno("listen", errno);
    }
    return ListenResult{std::move(socket), Error()};
  }
  return fail(NewError("lookup: no address to listen on"));
}

std::string SockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
      return std::string(ip) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
  }
  return "unknown";
}

}  // namespace tolvane::http
