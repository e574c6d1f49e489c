// The connection fed the same bytes in different pieces: every request of
// the response-framing and ambiguous-framing tables (plus a few with
// bodies), split at every byte boundary and sent one byte at a time, must
// give what it gives in one piece: the same answers on the wire (Date
// aside) and the same heads and bodies seen by the handler.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/conn_feed.h"
#include "tests/support/http_cases.h"
#include "tests/support/raw_http.h"

namespace tolvane::testing {
namespace {

// The output with every Date value blanked (it changes between runs).
std::string withoutDates(std::string out) {
  for (size_t at = out.find("\r\nDate: "); at != std::string::npos; at = out.find("\r\nDate: ", at + 2)) {
    size_t from = at + 8, to = out.find("\r\n", from);
    if (to == std::string::npos) break;
    out.replace(from, to - from, "-");
  }
  return out;
}

// Feeds input whole, then split at each boundary, then byte by byte, and
// expects the same result every time; returns the whole-piece result.
FeedResult expectSameAtEverySplit(const std::string& input, const SeenHandler& handler) {
  FeedResult whole = FeedConn({input}, handler);
  whole.output = withoutDates(whole.output);
  auto same = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
    FeedResult got = FeedConn(pieces, handler);
    EXPECT_EQ(withoutDates(got.output), whole.output) << how;
    EXPECT_EQ(got.requests, whole.requests) << how;
    return !::testing::Test::HasFailure();
  };
  std::vector<size_t> every;
  for (size_t k = 1; k < input.size(); ++k) {
    if (!same(SplitAt(input, {k}), "split at " + std::to_string(k))) return whole;
    every.push_back(k);
  }
  same(SplitAt(input, every), "one byte at a time");
  return whole;
}

std::string statusLine(const std::string& output) { return output.substr(0, output.find("\r\n")); }

TEST(HttpSplitTest, ResponseFramingCasesGiveTheSameAnswersInAnyPieces) {
  for (const FramingCase& c : ResponseFramingCases()) {
    SCOPED_TRACE(c.name);
    // A second request shows whether the connection carried on.
    bool http10 = c.request.find("HTTP/1.0") != std::string::npos;
    std::string input = c.request + (http10 ? "GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                            : MakeRequest("GET", "/ping"));
    FeedResult whole = expectSameAtEverySplit(input, [&](http::ResponseWriter& w, http::Request& r, SeenRequest&) {
      if (r.url.path == "/ping") {
        w.Write("pong");
        return;
      }
      c.respond(w);
    });
    // And what it gives in one piece is the table's verdict.
    EXPECT_EQ(statusLine(whole.output).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
    EXPECT_EQ(whole.requests.size(), c.closes ? 1u : 2u);
  }
}

TEST(HttpSplitTest, AmbiguousFramingsGiveTheSameVerdictInAnyPieces) {
  for (const AmbiguousFramingCase& c : AmbiguousFramingCases()) {
    SCOPED_TRACE(c.name);
    std::string input = AmbiguousFramingHead + c.fieldsAndBody + MakeRequest("GET", "/after");
    FeedResult whole = expectSameAtEverySplit(input, [](http::ResponseWriter& w, http::Request& r, SeenRequest& seen) {
      ReadWholeBody(r, seen);
      w.WriteHeader(201);
    });
    // None of them lets the request behind it through.
    for (const SeenRequest& r : whole.requests) EXPECT_NE(r.target, "/after");
    EXPECT_NE(whole.output.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(HttpSplitTest, BodiesArriveTheSameInAnyPieces) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> bodies;  // what the handler reads, request by request
  };
  std::vector<Case> cases = {
      {"Content-Length body, then another request",
       MakeRequest("POST", "/a", "", "hello", true) + MakeRequest("GET", "/b"), {"hello", ""}},
      {"chunked with an extension and a trailer, then another request",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n"
       "Trailer: t\r\n\r\n" +
           MakeRequest("GET", "/b"),
       {"hello world", ""}},
      {"100-continue", MakeRequest("POST", "/a", "Expect: 100-continue\r\n", "body", true), {"body"}},
      {"body cut short by the end of input", MakeRequest("POST", "/a", "Content-Length: 9\r\n") + "part", {"part"}},
      {"a broken chunk after a good one",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n" + MakeRequest("GET", "/b"),
       {"hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedResult whole = expectSameAtEverySplit(c.input, [](http::ResponseWriter& w, http::Request& r, SeenRequest& seen) {
      ReadWholeBody(r, seen);
      w.Write(seen.body);
    });
    ASSERT_EQ(whole.requests.size(), c.bodies.size());
    for (size_t i = 0; i < c.bodies.size(); ++i) EXPECT_EQ(whole.requests[i].body, c.bodies[i]);
  }
}

}  // namespace
}  // namespace tolvane::testing
