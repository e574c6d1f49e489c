// The life of one connection: requests read and answered in turn until the
// client or the server ends it, on one thread at a time.
#pragma once

#include <chrono>

#include "internal/http/request.h"
#include "internal/http/request_parser.h"
#include "internal/http/response.h"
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

// What serving a request needs beyond the connection: kept from request to
// request, so that a small request allocates nothing for its head, and
// owned by whoever serves, so that a connection waiting for its next
// request holds none of it.
struct ConnScratch {
  RequestParser parser;
  Request request;
  Response::Buffers responseBuffers;
};

// Serves socket until it closes, waiting for each request on this thread.
// A handler that throws ends the connection and is reported as a plain log
// line.
void ServeConn(Socket& socket, const Handler& handler, ConnHooks& hooks);

enum class ConnOutcome {
  Wait,   // no byte of a next request is buffered: call again once one came
  Close,  // the connection is over; close it
  // The connection is over after a response the client should still
  // receive, shutdown or not: close it only after Socket::Linger, or its
  // steps, so that unread input (a pipelined request, an undrained body)
  // does not reset it and destroy what the client has not read yet. The
  // connection still counts as in progress meanwhile.
  Linger,
};

// Serves the requests at hand: reads once (the caller knows bytes, or the
// end, have arrived), then answers request after request while their bytes
// keep coming. Wait is returned after Idle() said yes and with nothing
// buffered. answered: a response has been sent on this connection (kept
// across calls, false at first). The calling thread must block SIGPIPE.
ConnOutcome ServeReady(Socket& socket, const Handler& handler, ConnHooks& hooks, ConnScratch& scratch,
                       bool& answered);

}  // namespace tolvane::http
