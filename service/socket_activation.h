// Which of the sockets the service manager handed over serve as the API
// and admin listeners. Plain functions; call once at start.
#pragma once

#include <string>
#include <vector>

#include "internal/activation/listen_fds.h"
#include "internal/io/file.h"
#include "service/settings.h"

namespace tolvane {

struct ActivatedListeners {
  bool activated = false;  // sockets were passed: api is one of them
  io::File api;
  io::File admin;  // invalid when none was passed for it
  SettingError failure;  // failure.err set: the hand-over is refused
};

// The socket named "admin" is the admin listener's; the API's is the one
// named "api", or else the only other one. A hand-over with no socket for
// the API, two for either, or a socket under another name beside one named
// "api" is refused (naming LISTEN_FDS).
ActivatedListeners SelectListeners(std::vector<activation::PassedSocket> passed);

// The listeners passed to this process (activation::TakeListenFds), chosen
// by SelectListeners; nothing when none were passed.
ActivatedListeners TakeActivatedListeners();

}  // namespace tolvane
