// The server over TCP: a thread for every request, the addresses it
// listens on, and shutting down. A Server on a free loopback port, spoken to
// over raw sockets.
#include "internal/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/io/file.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Conn;
using tolvane::testing::HttpServerTest;
using tolvane::testing::IsAddr;
using tolvane::testing::MakeRequest;
using tolvane::testing::Response;

// Every request runs on a thread of its own: handlers that wait for each
// other all run at once.
TEST_F(HttpServerTest, ConnectionsAreServedConcurrently) {
  constexpr int connCount = 64;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Start([&](ResponseWriter& w, Request&) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lock, 20s, [&] { return inside >= connCount; });
    w.Write(all ? "together" : "alone");
  });
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < connCount; ++i) {
    conns.push_back(std::make_unique<Conn>(port));
    conns.back()->Send(MakeRequest("GET", "/"));
  }
  for (auto& c : conns) EXPECT_EQ(c->Read().body, "together");
}

// --- Listening -------------------------------------------------------------

TEST_F(HttpServerTest, ListenErrorsNameAddressAndReason) {
  Start([](ResponseWriter&, Request&) {});
  std::string taken = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string addr;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {taken, "listen tcp " + taken + ": bind: address already in use"},
           {"no-port", "listen tcp no-port: address no-port: missing port in address"},
           {"1:2:3", "listen tcp 1:2:3: address 1:2:3: too many colons in address"},
           {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
       }) {
    SCOPED_TRACE(c.addr);
    Server other(c.addr, [](ResponseWriter&, Request&) {});
    EXPECT_EQ(other.ListenAndServe().Text(), c.text);
  }
}

TEST_F(HttpServerTest, EmptyHostListensOnEveryInterface) {
  Start([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); }, "");
  Response r = tolvane::testing::Roundtrip(port, MakeRequest("GET", "/"));
  EXPECT_TRUE(IsAddr(r.body, "127.0.0.1")) << r.body;
}

TEST(HttpServer, BracketedIPv6LoopbackListens) {
  int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool haveIpv6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) close(probe);
  if (!haveIpv6) GTEST_SKIP() << "no IPv6 loopback here";

  int port = tolvane::testing::FreePort();
  Server server("[::1]:" + std::to_string(port), [](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); });
  auto serve = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string req = MakeRequest("GET", "/", "Connection: close\r\n");
      send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
      close(fd);
      break;
    }
    close(fd);
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "server did not come up";
    std::this_thread::sleep_for(5ms);
  }
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << reply;
  EXPECT_TRUE(IsAddr(reply.substr(body + 4), "[::1]")) << reply;
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 10s).ok());
  EXPECT_TRUE(serve.get() == ErrServerClosed);
}

TEST_F(HttpServerTest, HostNameListens) {
  Start([](ResponseWriter& w, Request&) { w.Write("named"); }, "localhost");
  EXPECT_EQ(tolvane::testing::Roundtrip(port, MakeRequest("GET", "/")).body, "named");
}

// --- Shutdown ---------------------------------------------------------------

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start([](ResponseWriter& w, Request&) { w.Write("hi"); });
  Conn used(port);
  used.Send(MakeRequest("GET", "/"));
  EXPECT_EQ(used.Read().body, "hi");
  Conn fresh(port);  // connected, nothing sent
  ASSERT_TRUE(fresh.connected());

  EXPECT_TRUE(Stop(30s).ok());
  EXPECT_TRUE(used.WaitClosed(1s));
  EXPECT_TRUE(fresh.WaitClosed(1s));
  EXPECT_FALSE(Conn(port).connected());
}

TEST_F(HttpServerTest, ShutdownLetsActiveRequestFinishAndRefusesNewOnes) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    w.Write("finished");
  });
  Conn slow(port);
  slow.Send(MakeRequest("GET", "/slow"));
  entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return Stop(30s); });
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (Conn(port).connected()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "listener still accepts";
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "Shutdown did not wait";

  release.set_value();
  Response r = slow.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(slow.WaitClosed());
  EXPECT_TRUE(shutdown.get().ok());
}

TEST_F(HttpServerTest, ShutdownReportsDeadlineExceeded) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  Start([&](ResponseWriter&, Request&) {
    entered.set_value();
    released.wait();
  });
  Conn slow(port);
  slow.Send(MakeRequest("GET", "/slow"));
  entered.get_future().wait();

  Error err = Stop(50ms);
  EXPECT_TRUE(err == ErrDeadlineExceeded);
  EXPECT_EQ(err.Text(), "context deadline exceeded");
  release.set_value();
  EXPECT_EQ(slow.Read().status, 200);
  EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 10s).ok());
}

TEST(HttpServer, ShutdownBeforeServingEndsServeAtOnce) {
  Server s("127.0.0.1:" + std::to_string(tolvane::testing::FreePort()), [](ResponseWriter&, Request&) {});
  EXPECT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s).ok());
  EXPECT_TRUE(s.ListenAndServe() == ErrServerClosed);
  EXPECT_EQ(ErrServerClosed.Text(), "http: Server closed");
}

// --- A listener handed over ---------------------------------------------------

// What a service manager holds: a non-blocking loopback listener on a port
// of its own, of which each server it starts gets a descriptor.
class heldListener {
 public:
  heldListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    held = io::File(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!held.valid() || ::bind(held.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(held.fd(), 64) != 0 || ::getsockname(held.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      held = io::File();
      return;
    }
    port = ntohs(addr.sin_port);
  }
  bool valid() const { return held.valid(); }
  io::File Pass() const { return io::File(::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0)); }

  int port = 0;

 private:
  io::File held;
};

class countingObserver : public Observer {
 public:
  void ConnOpened() noexcept override { ++opened; }
  void ConnClosed() noexcept override {}
  void RequestDone(const Request&, int, std::chrono::nanoseconds) noexcept override {}
  std::atomic<int> opened{0};
};

// One generation of a server on the held listener, answering with its name;
// the address it is given is never bound.
struct generation {
  generation(const heldListener& l, std::string name, Observer* observer = nullptr)
      : server("127.0.0.1:" + std::to_string(unbound), [name](ResponseWriter& w, Request&) { w.Write(name); },
               observer) {
    passed = server.UseListener(l.Pass());
    if (!passed) serve = std::async(std::launch::async, [this] { return server.ListenAndServe(); });
  }
  ~generation() {
    if (serve.valid()) {
      (void)server.Shutdown(std::chrono::steady_clock::now() + 10s);
      serve.wait();
    }
  }
  Error Stop() {
    Error err = server.Shutdown(std::chrono::steady_clock::now() + 10s);
    Error served = serve.get();
    return err ? err : served == ErrServerClosed ? Error() : served;
  }

  const int unbound = tolvane::testing::FreePort();
  Server server;
  Error passed;
  std::future<Error> serve;
};

// The address is not bound: the passed socket is served, and shutdown
// leaves it listening for its holder, so that a connection made between
// two servers waits in its queue for the next one instead of being refused.
TEST(HttpServer, PassedListenerOutlivesShutdownForTheNextServer) {
  heldListener listener;
  ASSERT_TRUE(listener.valid());
  {
    generation first(listener, "first");
    ASSERT_FALSE(first.passed) << first.passed.Text();
    EXPECT_EQ(tolvane::testing::GetOnceListening(listener.port, "/").body, "first");
    EXPECT_FALSE(Conn(first.unbound).connected()) << "the configured address was bound";
    EXPECT_TRUE(first.Stop().ok());
  }
  Conn between(listener.port);
  ASSERT_TRUE(between.connected()) << "shutdown ended the listening of the held socket";
  between.Send(MakeRequest("GET", "/"));
  generation second(listener, "second");
  ASSERT_FALSE(second.passed) << second.passed.Text();
  Response r = between.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "second");
  EXPECT_TRUE(second.Stop().ok());
}

// A connection the server took off the shared queue before shutdown may
// carry a request its client has not sent yet; no later server can see
// it, so its first request is still served. One that sends nothing is
// closed once the grace for that is over, and Shutdown then returns.
TEST(HttpServer, PassedListenerServesTheFirstRequestOfAConnectionTakenBeforeShutdown) {
  heldListener listener;
  ASSERT_TRUE(listener.valid());
  static countingObserver observer;  // outlives the server's threads
  generation first(listener, "first", &observer);
  ASSERT_FALSE(first.passed) << first.passed.Text();
  const int before = observer.opened;
  Conn taken(listener.port), silent(listener.port);
  ASSERT_TRUE(taken.connected() && silent.connected());
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (observer.opened - before < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the server took " << observer.opened - before << " of 2";
    std::this_thread::sleep_for(1ms);
  }

  auto shutdown = std::async(std::launch::async, [&] { return first.Stop(); });
  while (first.server.Accepting()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "shutdown did not begin";
    std::this_thread::sleep_for(1ms);
  }
  taken.Send(MakeRequest("GET", "/"));
  Response r = taken.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "first");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(silent.WaitClosed(30s));
  EXPECT_TRUE(shutdown.get().ok());
}

}  // namespace
}  // namespace tolvane::http
