// The service manager's socket hand-over, read from the environment.
#include "internal/activation/listen_fds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/text/text.h"

namespace tolvane::activation {

namespace {

bool parseCount(const char* text, int64_t& out) { return text::ParseDecimal(text, out); }

Error checkListening(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return NewError("passed descriptor " + std::to_string(fd) + ": " + ErrnoText(errno));
  }
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    return NewError("passed descriptor " + std::to_string(fd) + " is not a listening stream socket");
  }
  return Error();
}

}  // namespace

Result<std::vector<ListenFd>> ParseListenEnv(const char* pid, const char* fds, const char* names, pid_t self) {
  if (pid == nullptr || fds == nullptr) return {};
  int64_t forPid = 0, count = 0;
  if (!parseCount(pid, forPid) || forPid < 1) return {{}, NewError("LISTEN_PID \"" + std::string(pid) + "\" is not a process id")};
  if (forPid != self) return {};
  if (!parseCount(fds, count) || count > INT_MAX - FirstListenFd) {
    return {{}, NewError("LISTEN_FDS \"" + std::string(fds) + "\" is not a number of descriptors")};
  }
  std::vector<ListenFd> out;
  for (int64_t i = 0; i < count; ++i) out.push_back({FirstListenFd + static_cast<int>(i), "unknown"});
  if (names != nullptr) {
    std::vector<std::string> split;
    std::string_view rest = names;
    for (;;) {
      size_t colon = rest.find(':');
      split.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (split.size() != out.size()) {
      return {{}, NewError("LISTEN_FDNAMES \"" + std::string(names) + "\" names " + std::to_string(split.size()) +
                               " sockets, LISTEN_FDS passes " + std::to_string(out.size()))};
    }
    for (size_t i = 0; i < out.size(); ++i) out[i].name = split[i];
  }
  return {std::move(out), Error()};
}

Result<std::vector<PassedSocket>> TakeListenFds() {
  Result<std::vector<ListenFd>> parsed =
      ParseListenEnv(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), std::getenv("LISTEN_FDNAMES"), ::getpid());
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (parsed.err) return {{}, parsed.err};
  std::vector<PassedSocket> out;
  for (const ListenFd& l : parsed.value) {
    // Owned from here on, so that each is closed on a refusal.
    out.push_back({io::File(l.fd), l.name});
  }
  for (const PassedSocket& s : out) {
    if (Error err = checkListening(s.file.fd())) return {{}, err};
    int flags = ::fcntl(s.file.fd(), F_GETFL);
    if (::fcntl(s.file.fd(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(s.file.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return {{}, NewError("passed descriptor " + std::to_string(s.file.fd()) + ": " + ErrnoText(errno))};
    }
  }
  return {std::move(out), Error()};
}

}  // namespace tolvane::activation
