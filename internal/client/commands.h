// The two commands over a session that is ready to run; each returns the
// exit status.
#pragma once

#include "internal/client/session.h"

namespace tolvane::client {

int RunPush(Session& session);
int RunPull(Session& session);

}  // namespace tolvane::client
