// Whether the kernel can encrypt a connection's outgoing records itself
// (its TLS upper-layer protocol), so that a file can go to an encrypted
// connection with sendfile. Looked at once, at start.
#pragma once

#include <string_view>

namespace tolvane::tls {

// True when the list of available upper-layer protocols (the text of
// /proc/sys/net/ipv4/tcp_available_ulp: names separated by blanks) holds
// "tls".
bool UlpListHasTls(std::string_view list);

// The same for this machine's kernel; false when the list cannot be read.
bool KernelOffloadAvailable();

}  // namespace tolvane::tls
