// The life of one connection: requests read and answered in turn until the
// client or the server ends it. Runs on the connection's own thread.
#pragma once

#include <chrono>

#include "internal/http/response_writer.h"
#include "internal/http/socket.h"

namespace tolvane::http {

// How the connection reports its state to the server, which closes idle
// connections at shutdown. Implementations are safe for concurrent use.
class ConnHooks {
 public:
  virtual ~ConnHooks() = default;
  // The connection waits for the first byte of a request. False once the
  // server is shutting down: the connection then closes instead.
  virtual bool Idle() = 0;
  // A request has begun. False once the server is shutting down.
  virtual bool Active() = 0;
  virtual bool ShuttingDown() = 0;
  // True when the server wants RequestDone: only then is the time taken.
  virtual bool Observed() { return false; }
  // A handler's response has been sent whole (or failed): status is what it
  // sent, started the moment the request head had been read.
  virtual void RequestDone(const Request&, int /*status*/, std::chrono::steady_clock::time_point /*started*/) {}
};

// Serves socket until it closes. A handler that throws ends the connection
// and is reported as a plain log line.
void ServeConn(Socket& socket, const Handler& handler, ConnHooks& hooks);

}  // namespace tolvane::http
