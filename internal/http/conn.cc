// ServeConn: the request loop of one connection.
// Runs on the connection's own thread.
#include "internal/http/conn.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "internal/http/body_reader.h"
#include "internal/http/request_parser.h"
#include "internal/http/response.h"
#include "internal/http/target.h"
#include "internal/log/logger.h"

namespace tolvane::http {

namespace {

constexpr size_t keptStringBytes = 1024;

std::string currentExceptionType() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  if (!t) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? name.get() : t->name();
}

// Runs the handler; false when it threw.
bool runHandler(const Handler& handler, ResponseWriter& w, Request& r) {
  std::string what, type;
  try {
    handler(w, r);
    return true;
  } catch (const std::exception& e) {
    what = e.what();
    type = currentExceptionType();
  } catch (...) {
    what = "unknown exception";
    type = currentExceptionType();
  }
  // The stack is gone by now; the exception's type is what is left to tell.
  log::PlainLog("http: panic serving " + r.remoteAddr + ": " + what + "\nexception of type " + type + "\n");
  return false;
}

// Fills r, the connection's request of last time, from what the parser
// read: strings are assigned into the memory they had, the fields taken
// over rather than copied; false when the target is unusable.
bool buildRequest(RequestParser& parser, const Socket& socket, Request& r) {
  const RequestHead& head = parser.head();
  r.method = head.method;
  r.target = head.target;
  r.protoMajor = head.protoMajor;
  r.protoMinor = head.protoMinor;
  parser.TakeHeader(r.header);
  r.remoteAddr = socket.remoteAddr();
  std::string urlHost;
  if (!ParseTarget(r.method, r.target, r.url, urlHost)) return false;
  r.host = urlHost.empty() ? r.header.Get("Host") : urlHost;
  r.pattern = {};
  if (!head.hasBody) {
    r.contentLength = 0;
  } else if (std::optional<uint64_t> left = parser.BodyRemaining()) {
    r.contentLength = static_cast<int64_t>(*left);
  } else {
    r.contentLength = -1;
  }
  return true;
}

// A string of the last request that the next one may write into; a long
// one goes.
void clearKeepingSmall(std::string& s) {
  if (s.capacity() > keptStringBytes) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Readies the connection's objects for its next request. An idle
// connection then holds no more of the last request than the memory of a
// few small fields and strings.
void forgetRequest(RequestParser& parser, Request& r, Response::Buffers& response) {
  parser.Reset();
  clearKeepingSmall(r.method);
  clearKeepingSmall(r.target);
  clearKeepingSmall(r.url.path);
  clearKeepingSmall(r.url.rawPath);
  clearKeepingSmall(r.url.rawQuery);
  clearKeepingSmall(r.host);
  r.header.Clear();
  r.body = nullptr;
  response.handler.Clear();
  response.sent.Clear();
  clearKeepingSmall(response.body);
}

}  // namespace

void ServeConn(Socket& socket, const Handler& handler, ConnHooks& hooks) {
  // sendfile(2) has no MSG_NOSIGNAL: a client gone mid-download must be an
  // error value, not SIGPIPE. Only this thread's mask changes.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  // Ends the connection after a response the client should still receive,
  // shutdown or not: closing with unread input (a pipelined request, an
  // undrained body) would reset the connection and destroy what the client
  // has not read yet. Marked idle first unless shutdown has begun, so that
  // a shutdown need not wait for the linger; once it has, the linger is
  // short and bounded anyway.
  auto closeAfterResponse = [&] {
    (void)hooks.Idle();
    socket.Linger();
  };
  bool answered = false;

  // Reused from request to request, so that a small request on a
  // connection that has served one allocates nothing for its head.
  RequestParser parser;
  Request request;
  Response::Buffers responseBuffers;

  for (;;) {
    if (socket.buffered().empty()) {
      if (!hooks.Idle()) {
        if (answered) closeAfterResponse();
        return;
      }
      io::ReadResult r = socket.Fill();
      if (r.err || r.value == 0) return;
    }
    // Never start a request once shutdown has begun.
    if (!hooks.Active()) {
      if (answered) closeAfterResponse();
      return;
    }

    switch (parser.ReadHead(socket)) {
      case RequestParser::HeadStatus::Ok:
        break;
      case RequestParser::HeadStatus::Closed:
        return;
      case RequestParser::HeadStatus::TooLarge:
        Refuse(socket, "431 Request Header Fields Too Large");
        closeAfterResponse();
        return;
      case RequestParser::HeadStatus::BadRequest:
        Refuse(socket, "400 Bad Request");
        closeAfterResponse();
        return;
    }

    if (!buildRequest(parser, socket, request)) {
      Refuse(socket, "400 Bad Request");
      closeAfterResponse();
      return;
    }
    const bool observed = hooks.Observed();
    const auto started = observed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    bool another;
    {
      BodyReader body(socket, parser);
      request.body = &body;
      Response response(socket, request, body, responseBuffers, parser.head().keepAlive,
                        [&] { return hooks.ShuttingDown(); });
      const bool answered = runHandler(handler, response, request);
      another = answered && response.Finish();
      if (observed && answered) hooks.RequestDone(request, response.status(), started);
    }
    forgetRequest(parser, request, responseBuffers);
    answered = true;
    if (!another) {
      closeAfterResponse();
      return;
    }
  }
}

}  // namespace tolvane::http
