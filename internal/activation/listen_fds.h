// Sockets handed over by the service manager that started the process
// (socket activation): LISTEN_PID names the process they are for, LISTEN_FDS
// how many there are, from descriptor 3 on, and LISTEN_FDNAMES their names,
// separated by ":". Written here in the few lines the protocol takes rather
// than linked from the manager's library. Plain functions; call
// TakeListenFds once, before other threads start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/errors/result.h"
#include "internal/io/file.h"

namespace tolvane::activation {

// The first passed descriptor.
inline constexpr int FirstListenFd = 3;

struct ListenFd {
  int fd = -1;
  std::string name;  // "unknown" when none was given, as the manager says
};

// Reads the three variables' values (nullptr: unset) for the process self.
// None when LISTEN_PID or LISTEN_FDS is unset or LISTEN_PID is another
// process's: those sockets are not for this one. An error for values that
// do not parse, or a LISTEN_FDNAMES with another number of names.
Result<std::vector<ListenFd>> ParseListenEnv(const char* pid, const char* fds, const char* names, pid_t self);

struct PassedSocket {
  io::File file;
  std::string name;
};

// The sockets passed to this process, each checked to be a listening
// stream socket and made close-on-exec and non-blocking (an accept that
// finds nothing then returns instead of waiting, as a socket shared with
// another process needs). The three variables are removed, so that no
// child takes the sockets for its own. None when nothing was passed.
Result<std::vector<PassedSocket>> TakeListenFds();

}  // namespace tolvane::activation
