// An http::Server in this process on a free loopback port, serving on a
// thread of its own, for tests that speak to it over raw sockets
// (raw_http.h): the fixture the server's unit tests share, and what they use
// to read a request body and check a peer address.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/errors/error.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/server.h"

namespace tolvane::testing {

// Polls until something accepts connections on the loopback port; false
// when nothing does within timeout.
bool WaitForListener(int port, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

// The whole body of a request as a handler read it; the error when reading
// failed.
struct BodyResult {
  std::string data;
  Error err;
};
BodyResult ReadAll(http::Request& r);

// "ip:port" with a decimal port.
bool IsAddr(const std::string& s, const std::string& ip);

// A Server on a free loopback port, serving on a thread of its own; stopped
// at the end of the test unless the test stopped it.
class HttpServerTest : public ::testing::Test {
 protected:
  void Start(http::Handler handler, const std::string& host = "127.0.0.1");

  // Shuts down and returns Shutdown's result; ListenAndServe must end with
  // the closed-server result.
  Error Stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(10));

  void TearDown() override;

  int port = 0;
  // Set before Start: the server speaks over what this makes (TLS), with
  // this bound on each connection's start.
  http::TransportFactory* transport = nullptr;
  std::chrono::milliseconds startTimeout{10000};
  std::unique_ptr<http::Server> server;
  std::future<Error> serve;
};

}  // namespace tolvane::testing
