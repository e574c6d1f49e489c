// Kernel TLS detection from /proc.
#include "internal/tls/kernel_offload.h"

#include <fstream>
#include <sstream>
#include <string>

namespace tolvane::tls {

bool UlpListHasTls(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n')) ++i;
    size_t end = i;
    while (end < list.size() && list[end] != ' ' && list[end] != '\t' && list[end] != '\n') ++end;
    if (list.substr(i, end - i) == "tls") return true;
    i = end;
  }
  return false;
}

bool KernelOffloadAvailable() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_available_ulp");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return UlpListHasTls(text.str());
}

}  // namespace tolvane::tls
