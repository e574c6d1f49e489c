// Opening a listening TCP socket for a "host:port" address, and the text
// form of socket addresses. Plain functions; safe for concurrent use.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "internal/errors/result.h"
#include "internal/io/file.h"

namespace tolvane::http {

// Splits "host:port" or "[host]:port"; the host may be empty.
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// value: a listening, close-on-exec socket, which the caller owns.
// err: "listen tcp ADDR: bind: address already in use", ...
using ListenResult = Result<io::File>;

// Listens on addr. An empty host listens on every interface (IPv6 and IPv4
// where the system has IPv6); a host name listens on its first address,
// IPv4 preferred.
ListenResult Listen(const std::string& addr);

// "192.0.2.1:80" or "[2001:db8::1]:80"; IPv4-mapped IPv6 addresses are
// written as IPv4.
std::string SockaddrText(const sockaddr* sa);

}  // namespace tolvane::http
