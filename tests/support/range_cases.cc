#include "tests/support/range_cases.h"

#include <utility>

namespace tolvane::testing {

const std::string RangeDigits = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}();

const std::string RangeDigitsType = "text/plain; charset=utf-8";

namespace {

std::string ranges(int n, const std::string& element) {
  std::string v = "bytes=";
  for (int i = 0; i < n; ++i) v += (i ? "," : "") + element;
  return v;
}

}  // namespace

const std::vector<RangeCase>& RangeCases() {
  static const std::vector<RangeCase> cases = {
      {"one range", "GET", {{"Range", "bytes=0-9"}}, 206},
      {"open end", "GET", {{"Range", "bytes=995-"}}, 206},
      {"suffix", "GET", {{"Range", "bytes=-3"}}, 206},
      {"end past the size", "GET", {{"Range", "bytes=998-5000"}}, 206},
      {"one of two past the end", "GET", {{"Range", "bytes=0-1,2000-3000"}}, 206},
      {"several ranges", "GET", {{"Range", "bytes=0-4, 10-14,-2"}}, 206},
      {"overlapping ranges", "GET", {{"Range", "bytes=0-9,5-14"}}, 206},
      {"the most ranges honoured", "GET", {{"Range", ranges(200, "-1")}}, 206},
      {"more ranges than honoured", "GET", {{"Range", ranges(201, "-1")}}, 200},
      {"more ranges than honoured, past the end", "GET", {{"Range", ranges(201, "1000-")}}, 200},
      {"ranges adding up past the size", "GET", {{"Range", "bytes=0-600,400-999"}}, 200},
      {"the whole twice", "GET", {{"Range", "bytes=0-,0-"}}, 200},
      {"start at the size", "GET", {{"Range", "bytes=1000-"}}, 416},
      {"all past the end", "GET", {{"Range", "bytes=1000-2000,1500-"}}, 416},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416},
      {"end before start", "GET", {{"Range", "bytes=5-1"}}, 416},
      {"not a number", "GET", {{"Range", "bytes=x"}}, 416},
      {"other unit", "GET", {{"Range", "lines=1-2"}}, 416},
      {"one range malformed", "GET", {{"Range", "bytes=1-2,3"}}, 416},
      {"empty Range", "GET", {{"Range", ""}}, 200},
      {"no ranges", "GET", {{"Range", "bytes="}}, 200},
      {"HEAD with one range", "HEAD", {{"Range", "bytes=0-9"}}, 206},
      {"HEAD with several ranges", "HEAD", {{"Range", "bytes=0-1,5-6"}}, 206},
      {"HEAD not satisfiable", "HEAD", {{"Range", "bytes=1000-"}}, 416},
      {"If-Range with another tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"abc\""}}, 200},
      {"If-Range with a date", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      {"If-Range without Range", "GET", {{"If-Range", "\"abc\""}}, 200},
      {"If-Match another tag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match weak", "GET", {{"If-Match", "W/\"abc\""}}, 412},
      {"If-Match other tags", "GET", {{"If-Match", "\"a\", \"b\""}}, 412},
      {"If-Match garbage", "GET", {{"If-Match", "garbage"}}, 412},
      {"HEAD If-Match another tag", "HEAD", {{"If-Match", "\"abc\""}}, 412},
      {"If-Match any", "GET", {{"If-Match", "*"}}, 200},
      {"If-Match a list with any", "GET", {{"If-Match", "\"a\", *"}}, 200},
      {"If-Match any with a range", "GET", {{"If-Match", "*"}, {"Range", "bytes=3-5"}}, 206},
      {"If-None-Match any", "GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD If-None-Match any", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"If-None-Match any before a range", "GET", {{"If-None-Match", "*"}, {"Range", "bytes=0-9"}}, 304},
      {"If-None-Match other tags", "GET", {{"If-None-Match", "W/\"a\", \"b\""}}, 200},
      {"If-None-Match another tag with a range", "GET", {{"If-None-Match", "\"abc\""}, {"Range", "bytes=-5"}}, 206},
      {"If-Match fails before the range", "GET", {{"If-Match", "\"abc\""}, {"Range", "bytes=5000-"}}, 412},
  };
  return cases;
}

void NormalizeBoundary(std::string& type, std::string& body) {
  const std::string prefix = "multipart/byteranges; boundary=";
  if (type.rfind(prefix, 0) != 0) return;
  const std::string boundary = type.substr(prefix.size());
  type = prefix;
  type += 'B';
  if (boundary.empty()) return;
  std::string out;
  size_t at = 0;
  for (size_t next; (next = body.find(boundary, at)) != std::string::npos; at = next + boundary.size()) {
    out.append(body, at, next - at);
    out += 'B';
  }
  out.append(body, at, std::string::npos);
  body = std::move(out);
}

}  // namespace tolvane::testing
