// SIGINT and SIGTERM during a transfer: the handler only records the
// signal; transfers and pauses look at it and stop, the command then
// removes what it left and exits 128 + the signal. Async-signal-safe.
#pragma once

namespace tolvane::client {

// Installs the handler for SIGINT and SIGTERM.
void CatchInterrupts();
// The signal that arrived, or 0.
int Interrupted();

}  // namespace tolvane::client
