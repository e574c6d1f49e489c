// The shared request tables (see http_cases.h).
#include "tests/support/http_cases.h"

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"

namespace tolvane::testing {

namespace {

std::string proto10(const std::string& method, const std::string& extra = "") {
  return method + " /x HTTP/1.0\r\n" + extra + "\r\n";
}

}  // namespace

std::vector<FramingCase> ResponseFramingCases() {
  std::string small(2048, 's'), big(2049, 'b');
  return {
      {"empty body gets Content-Length 0", MakeRequest("GET", "/x"), [](http::ResponseWriter&) {}, 200, "0", false, "",
       false},
      {"2048 bytes get Content-Length", MakeRequest("GET", "/x"), [=](http::ResponseWriter& w) { w.Write(small); }, 200,
       "2048", false, small, false},
      {"2049 bytes go chunked", MakeRequest("GET", "/x"), [=](http::ResponseWriter& w) { w.Write(big); }, 200, "", true,
       big, false},
      {"many small writes beyond the buffer go chunked", MakeRequest("GET", "/x"),
       [=](http::ResponseWriter& w) {
         for (char c : big) w.Write(std::string(1, c));
       },
       200, "", true, big, false},
      {"Flush forces chunked", MakeRequest("GET", "/x"),
       [](http::ResponseWriter& w) {
         w.Write("abc");
         w.Flush();
         w.Write("def");
       },
       200, "", true, "abcdef", false},
      {"handler's Content-Length is honoured", MakeRequest("GET", "/x"),
       [=](http::ResponseWriter& w) {
         w.header().Set("Content-Length", "2049");
         w.Write(big.substr(0, 1000));
         w.Write(big.substr(1000));
       },
       200, "2049", false, big, false},
      {"status without body", MakeRequest("GET", "/x"), [](http::ResponseWriter& w) { w.WriteHeader(404); }, 404, "0",
       false, "", false},
      {"HEAD gets the length of a small body but no body", MakeRequest("HEAD", "/x"),
       [](http::ResponseWriter& w) { w.Write("hello"); }, 200, "5", false, "", false},
      {"HEAD without a body written has no length", MakeRequest("HEAD", "/x"), [](http::ResponseWriter&) {}, 200, "",
       false, "", false},
      {"HEAD with a large body sends neither body nor chunks", MakeRequest("HEAD", "/x"),
       [=](http::ResponseWriter& w) { w.Write(big); }, 200, "", false, "", false},
      {"204 has no body", MakeRequest("GET", "/x"),
       [](http::ResponseWriter& w) {
         w.WriteHeader(204);
         EXPECT_TRUE(w.Write("nope").err);
       },
       204, "", false, "", false},
      {"304 has no body", MakeRequest("GET", "/x"),
       [](http::ResponseWriter& w) {
         w.WriteHeader(304);
         EXPECT_TRUE(w.Write("nope").err);
       },
       304, "", false, "", false},
      {"HTTP/1.0 large body is delimited by the close", proto10("GET"), [=](http::ResponseWriter& w) { w.Write(big); },
       200, "", false, big, true},
      {"HTTP/1.0 keep-alive with a small body", proto10("GET", "Connection: keep-alive\r\n"),
       [](http::ResponseWriter& w) { w.Write("ten bytes!"); }, 200, "10", false, "ten bytes!", false},
      {"HTTP/1.0 without keep-alive closes", proto10("GET"), [](http::ResponseWriter& w) { w.Write("x"); }, 200, "1",
       false, "x", true},
      {"client's Connection: close", MakeRequest("GET", "/x", "Connection: close\r\n"),
       [](http::ResponseWriter& w) { w.Write("x"); }, 200, "1", false, "x", true},
      {"handler's Connection: close", MakeRequest("GET", "/x"),
       [](http::ResponseWriter& w) {
         w.header().Set("Connection", "close");
         w.Write("x");
       },
       200, "1", false, "x", true},
  };
}

std::vector<AmbiguousFramingCase> AmbiguousFramingCases() {
  return {
      {"Content-Length then chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked then Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"other coding then Content-Length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"},
      {"Content-Length then other coding", "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello"},
      {"coding other than chunked", "Transfer-Encoding: gzip\r\n\r\nhello"},
      {"chunked not alone", "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"differing Content-Lengths", "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"Content-Length list", "Content-Length: 5, 5\r\n\r\nhello"},
      {"Content-Length not a number", "Content-Length: abc\r\n\r\n"},
      {"negative Content-Length", "Content-Length: -1\r\n\r\n"},
      {"signed Content-Length", "Content-Length: +5\r\n\r\nhello"},
  };
}

}  // namespace tolvane::testing
