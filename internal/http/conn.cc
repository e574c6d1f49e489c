// ServeConn: the request loop of one connection.
// Runs on one thread at a time: the connection's own, or a worker's.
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
  r.peerCertificateName = socket.PeerCertificateName();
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

ConnOutcome ServeReady(Socket& socket, const Handler& handler, ConnHooks& hooks, ConnScratch& scratch,
                       bool& answered) {
  RequestParser& parser = scratch.parser;
  Request& request = scratch.request;
  // The scratch serves other connections next: nothing of this one's
  // last request, whole or cut off, stays in it.
  auto closed = [&] {
    forgetRequest(parser, request, scratch.responseBuffers);
    return ConnOutcome::Close;
  };
  auto lingering = [&] {
    forgetRequest(parser, request, scratch.responseBuffers);
    return ConnOutcome::Linger;
  };
  bool read = false;
  for (;;) {
    if (socket.buffered().empty()) {
      if (read && !socket.TransportPending()) {
        if (!hooks.Idle()) {
          return answered ? lingering() : closed();
        }
        return ConnOutcome::Wait;
      }
      io::ReadResult r = socket.Fill();
      if (r.err || r.value == 0) return closed();
    }
    read = true;
    // Never start a request once shutdown has begun.
    if (!hooks.Active()) {
      return answered ? lingering() : closed();
    }

    switch (parser.ReadHead(socket)) {
      case RequestParser::HeadStatus::Ok:
        break;
      case RequestParser::HeadStatus::Closed:
        return closed();
      case RequestParser::HeadStatus::TooLarge:
        Refuse(socket, "431 Request Header Fields Too Large");
        return lingering();
      case RequestParser::HeadStatus::BadRequest:
        Refuse(socket, "400 Bad Request");
        return lingering();
    }

    if (!buildRequest(parser, socket, request)) {
      Refuse(socket, "400 Bad Request");
      return lingering();
    }
    const bool observed = hooks.Observed();
    const auto started = observed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    bool another;
    {
      BodyReader body(socket, parser);
      request.body = &body;
      Response response(socket, request, body, scratch.responseBuffers, parser.head().keepAlive,
                        [&] { return hooks.ShuttingDown(); });
      const bool ran = runHandler(handler, response, request);
      another = ran && response.Finish();
      if (observed && ran) hooks.RequestDone(request, response.status(), started);
    }
    forgetRequest(parser, request, scratch.responseBuffers);
    answered = true;
    if (!another) {
      return lingering();
    }
  }
}

void ServeConn(Socket& socket, const Handler& handler, ConnHooks& hooks) {
  // sendfile(2) has no MSG_NOSIGNAL: a client gone mid-download must be an
  // error value, not SIGPIPE. Only this thread's mask changes.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  ConnScratch scratch;
  bool answered = false;
  // The wait for the first request's first byte; ServeReady says idle
  // before each later one.
  if (!hooks.Idle()) return;
  ConnOutcome outcome;
  do {
    outcome = ServeReady(socket, handler, hooks, scratch, answered);
  } while (outcome == ConnOutcome::Wait);
  if (outcome == ConnOutcome::Linger) socket.Linger();
}

}  // namespace tolvane::http
