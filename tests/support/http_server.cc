#include "tests/support/http_server.h"

#include <thread>
#include <utility>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace tolvane::testing {

bool WaitForListener(int port, std::chrono::steady_clock::duration timeout) {
  auto giveUp = std::chrono::steady_clock::now() + timeout;
  while (!Conn(port).connected()) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

BodyResult ReadAll(http::Request& r) {
  BodyResult out;
  char buf[4096];
  for (;;) {
    io::ReadResult got = r.body->Read(buf, sizeof buf);
    out.data.append(buf, got.value);
    if (got.err) {
      out.err = got.err;
      return out;
    }
    if (got.value == 0) return out;
  }
}

bool IsAddr(const std::string& s, const std::string& ip) {
  if (s.rfind(ip + ":", 0) != 0 || s.size() == ip.size() + 1) return false;
  return s.find_first_not_of("0123456789", ip.size() + 1) == std::string::npos;
}

void HttpServerTest::Start(http::Handler handler, const std::string& host) {
  port = FreePort();
  server = std::make_unique<http::Server>(host + ":" + std::to_string(port), std::move(handler));
  if (transport) server->UseTransport(*transport, startTimeout);
  serve = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
  ASSERT_TRUE(WaitForListener(port)) << "server did not come up";
}

Error HttpServerTest::Stop(std::chrono::steady_clock::duration grace) {
  Error err = server->Shutdown(std::chrono::steady_clock::now() + grace);
  EXPECT_EQ(serve.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(serve.get() == http::ErrServerClosed);
  return err;
}

void HttpServerTest::TearDown() {
  if (serve.valid()) {
    EXPECT_TRUE(Stop().ok());
  }
}

}  // namespace tolvane::testing
