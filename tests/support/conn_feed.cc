// FeedConn: ServeConn on a thread of its own, fed and drained from this
// thread through one poll loop so neither side can block the other.
// FeedConnInMemory: ServeConn on this thread over a MemoryTransport.
#include "tests/support/conn_feed.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/http/conn.h"
#include "internal/http/socket.h"
#include "tests/support/memory_transport.h"

namespace tolvane::testing {

namespace {

// A server that never shuts down.
class AlwaysOpen : public http::ConnHooks {
 public:
  bool Idle() override { return true; }
  bool Active() override { return true; }
  bool ShuttingDown() override { return false; }
};

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

void checkSize(const std::vector<std::string_view>& pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  if (total > MaxFeedBytes) {
    std::fprintf(stderr, "FeedConn: %zu bytes exceed the limit of %zu\n", total, MaxFeedBytes);
    std::abort();
  }
}

// Records each request's head in result before handing it to handler.
http::Handler recordingInto(FeedResult& result, const SeenHandler& handler) {
  return [&result, &handler](http::ResponseWriter& w, http::Request& r) {
    SeenRequest seen;
    seen.method = r.method;
    seen.target = r.target;
    seen.protoMajor = r.protoMajor;
    seen.protoMinor = r.protoMinor;
    for (const auto& f : r.header.fields())
      for (const std::string& v : f.values) seen.fields.emplace_back(f.name, v);
    handler(w, r, seen);
    result.requests.push_back(std::move(seen));
  };
}

}  // namespace

FeedResult FeedConn(const std::vector<std::string_view>& pieces, const SeenHandler& handler) {
  checkSize(pieces);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  int client = fds[0];

  FeedResult result;
  http::Handler recording = recordingInto(result, handler);
  std::thread server([&, fd = fds[1]] {
    http::Socket socket(fd, "feed:0", "feed:1");
    AlwaysOpen hooks;
    http::ServeConn(socket, recording, hooks);
  });

  size_t next = 0;
  bool inputEnded = false;
  char buf[16 * 1024];
  for (;;) {
    while (next < pieces.size() && pieces[next].empty()) ++next;
    if (next == pieces.size() && !inputEnded) {
      ::shutdown(client, SHUT_WR);
      inputEnded = true;
    }
    pollfd p{client, static_cast<short>(POLLIN | (inputEnded ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The server is done sending. It may still be reading (discarding
        // what follows a refusal): end the input so it can close at once.
        if (!inputEnded) ::shutdown(client, SHUT_WR);
        break;
      }
    }
    if (!inputEnded && (p.revents & POLLOUT)) {
      ssize_t n = ::send(client, pieces[next].data(), pieces[next].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        ++next;
      } else if (errno == EPIPE || errno == ECONNRESET) {
        next = pieces.size();  // the server stopped reading; the rest goes nowhere
      } else if (errno != EAGAIN && errno != EINTR) {
        fail("send");
      }
    }
  }
  server.join();
  ::close(client);
  return result;
}

FeedResult FeedConnInMemory(const std::vector<std::string_view>& pieces, const SeenHandler& handler) {
  checkSize(pieces);
  FeedResult result;
  http::Handler recording = recordingInto(result, handler);
  // One Socket per thread, reused: mapping and unmapping its buffer for
  // every input would cost more than serving the input. Emptied after each
  // connection, it starts the next one as a new Socket would.
  struct Reused {
    MemoryTransport transport;
    http::Socket socket{transport, "feed:0", "feed:1"};
  };
  thread_local Reused reused;
  reused.transport.Reset(pieces);
  AlwaysOpen hooks;
  http::ServeConn(reused.socket, recording, hooks);
  reused.socket.Consume(reused.socket.buffered().size());
  result.output = reused.transport.TakeOutput();
  return result;
}

void ReadWholeBody(http::Request& r, SeenRequest& seen) {
  seen.bodyRead = true;
  char buf[4096];
  for (;;) {
    io::ReadResult got = r.body->Read(buf, sizeof buf);
    seen.body.append(buf, got.value);
    if (got.err) {
      seen.bodyError = got.err.Text();
      return;
    }
    if (got.value == 0) return;
  }
}

std::vector<std::string_view> SplitAt(std::string_view whole, const std::vector<size_t>& offsets) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t at : offsets) {
    if (at <= from || at >= whole.size()) continue;
    out.push_back(whole.substr(from, at - from));
    from = at;
  }
  out.push_back(whole.substr(from));
  return out;
}

}  // namespace tolvane::testing
