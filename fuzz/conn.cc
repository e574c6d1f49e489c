// The connection loop under random input: heads, Content-Length and chunked
// bodies, pipelined requests and ambiguous framings, fed to ServeConn in
// pieces from memory, on this thread. The first input byte picks how the
// rest is cut into the pieces the server receives (0: whole; otherwise
// pseudo-random cuts of 1 to byte+1 bytes, so 1 means one byte at a time).
//
// Every run must end in one of:
//   - a refusal (400/431 from the server itself) and a close;
//   - requests handed to the handler whose bodies match their framing, read
//     here independently from the raw bytes, each next request starting
//     exactly where the previous one's framing ends;
//   - the input running out mid-head: no answer, the connection just ends;
//   - a body broken mid-way (cut short or malformed): the handler's own
//     answer, then a close.
// A request whose target contains "skip" is answered without reading its
// body, so the server's own draining decides where the next one starts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/request_parser.h"
#include "tests/support/conn_feed.h"

namespace {

using tolvane::testing::SeenRequest;

[[noreturn]] void violated(const std::string& what, std::string_view input, const std::string& output) {
  std::fprintf(stderr, "invariant violated: %s\n--- input (%zu bytes)\n%.*s\n--- output (%zu bytes)\n%s\n---\n",
               what.c_str(), input.size(), static_cast<int>(input.size()), input.data(), output.size(),
               output.c_str());
  std::abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// A comma-separated list holds token (case-insensitive, blanks trimmed).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::vector<std::string> valuesOf(const SeenRequest& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : r.fields)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// --- The framing as read from the raw bytes, independently of the server --

enum class Framed { Complete, Incomplete, Malformed };

struct BodyFraming {
  Framed state = Framed::Complete;
  std::string body;  // decoded body, or as much of it as the bytes hold
  size_t end = 0;    // where the next request starts (Complete only)
  // A chunk extension with a quoted string or a control character, where
  // readings differ (the server's parser may look for the closing quote
  // past the line's end): what follows is not judged.
  bool unjudged = false;
};

bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Chunked coding: strict about sizes, line ends and data boundaries, loose
// about what a chunk extension or a trailer holds (anything but a line
// break).
BodyFraming readChunked(std::string_view in, size_t p) {
  BodyFraming f;
  for (;;) {
    if (p >= in.size()) return f.state = Framed::Incomplete, f;
    if (hexValue(in[p]) < 0) return f.state = Framed::Malformed, f;
    uint64_t size = 0;
    while (p < in.size() && hexValue(in[p]) >= 0) {
      if (size > (UINT64_MAX >> 4)) return f.state = Framed::Malformed, f;
      size = size * 16 + static_cast<uint64_t>(hexValue(in[p]));
      ++p;
    }
    size_t eol = in.find("\r\n", p);
    std::string_view ext = in.substr(p, eol == std::string_view::npos ? std::string_view::npos : eol - p);
    if (ext.find_first_of("\r\n") != std::string_view::npos) return f.state = Framed::Malformed, f;
    for (char c : ext)
      if (c == '"' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) f.unjudged = true;
    if (eol == std::string_view::npos) return f.state = Framed::Incomplete, f;
    p = eol + 2;
    if (size == 0) {
      // Trailer fields ("name:" and a value), then the blank line.
      for (;;) {
        size_t lineEnd = in.find("\r\n", p);
        if (lineEnd == std::string_view::npos) return f.state = Framed::Incomplete, f;
        std::string_view line = in.substr(p, lineEnd - p);
        p = lineEnd + 2;
        if (line.empty()) return f.end = p, f;
        // A line that starts with a blank continues the field before it
        // (obsolete line folding), which the server may take (trailers are
        // discarded either way); read loosely, as a stricter server is fine.
        if (line.front() == ' ' || line.front() == '\t') continue;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos || line.find('\n') != std::string_view::npos)
          return f.state = Framed::Malformed, f;
        for (char c : line.substr(0, colon))
          if (!isTokenChar(c)) return f.state = Framed::Malformed, f;
      }
    }
    if (size > in.size() - p) {
      f.body.append(in.substr(p));
      return f.state = Framed::Incomplete, f;
    }
    f.body.append(in.substr(p, size));
    p += size;
    if (in.size() - p < 2) return f.state = Framed::Incomplete, f;
    if (in.substr(p, 2) != "\r\n") return f.state = Framed::Malformed, f;
    p += 2;
  }
}

// --- The server's answers, read back from its output -----------------------

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // lower-cased names
  std::string body;

  std::string get(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "";
  }
};

// Splits the server's output into final answers (100 Continue is skipped).
// head_request tells whether answer i is to a HEAD request.
std::optional<std::vector<Answer>> readAnswers(std::string_view out, const std::vector<SeenRequest>& requests) {
  std::vector<Answer> answers;
  size_t p = 0;
  while (p < out.size()) {
    size_t headEnd = out.find("\r\n\r\n", p);
    if (headEnd == std::string_view::npos) return std::nullopt;
    std::string_view head = out.substr(p, headEnd - p);
    p = headEnd + 4;
    if (head.substr(0, 9) != "HTTP/1.1 " || head.size() < 12 || !allDigits(head.substr(9, 3)))
      return std::nullopt;
    Answer a;
    a.status = std::stoi(std::string(head.substr(9, 3)));
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      size_t next = head.find("\r\n", line + 2);
      std::string_view field = head.substr(line + 2, next == std::string_view::npos ? next : next - line - 2);
      size_t colon = field.find(": ");
      if (colon == std::string_view::npos) return std::nullopt;
      a.fields.emplace_back(lowered(field.substr(0, colon)), std::string(field.substr(colon + 2)));
      line = next;
    }
    if (a.status == 100) continue;
    bool toHead = answers.size() < requests.size() && requests[answers.size()].method == "HEAD";
    std::string length = a.get("content-length");
    if (!toHead && a.status != 204 && a.status != 304 && !length.empty()) {
      if (!allDigits(length)) return std::nullopt;
      size_t n = std::stoul(length);
      if (n > out.size() - p) return std::nullopt;
      a.body = std::string(out.substr(p, n));
      p += n;
    } else if (!toHead && a.status != 204 && a.status != 304 && a.get("transfer-encoding") == "chunked") {
      BodyFraming f = readChunked(out, p);
      if (f.state != Framed::Complete) return std::nullopt;
      a.body = f.body;
      p = f.end;
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

// --- The handler -------------------------------------------------------------

void answer(tolvane::http::ResponseWriter& w, tolvane::http::Request& r, SeenRequest& seen, size_t index) {
  if (seen.target.find("skip") == std::string::npos) tolvane::testing::ReadWholeBody(r, seen);
  w.header().Set("X-Seq", std::to_string(index));
  w.WriteHeader(seen.bodyError.empty() ? 200 : 500);
  w.Write("seen " + std::to_string(index));
}

std::vector<std::string_view> cut(std::string_view in, unsigned mode) {
  if (mode == 0) return {in};
  std::vector<std::string_view> pieces;
  uint32_t state = mode * 2654435761u + 1;
  while (!in.empty()) {
    state = state * 1103515245u + 12345u;
    size_t n = 1 + (state >> 16) % mode;
    pieces.push_back(in.substr(0, n));
    in.remove_prefix(std::min(n, in.size()));
  }
  return pieces;
}

void check(std::string_view in, const tolvane::testing::FeedResult& got) {
  const std::vector<SeenRequest>& seen = got.requests;
  auto fail = [&](const std::string& what) { violated(what, in, got.output); };

  std::optional<std::vector<Answer>> parsed = readAnswers(got.output, seen);
  if (!parsed) fail("the output does not parse as answers");
  const std::vector<Answer>& answers = *parsed;
  if (answers.size() != seen.size() && answers.size() != seen.size() + 1)
    fail("answers and handled requests do not pair up");

  size_t pos = 0;  // where the current request starts in the input
  for (size_t i = 0; i < seen.size(); ++i) {
    const SeenRequest& r = seen[i];
    const Answer& a = answers[i];
    std::string at = std::to_string(i);

    // The request starts where the previous framing ended.
    std::string start = r.method + " " + r.target + " ";
    if (in.substr(pos, start.size()) != start) fail("request " + at + " does not start where the previous ended");
    size_t headEnd = in.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) fail("request " + at + " handled without a whole head");
    size_t bodyStart = headEnd + 4;

    // No ambiguous framing reaches a handler.
    std::vector<std::string> lengths = valuesOf(r, "Content-Length");
    std::vector<std::string> codings = valuesOf(r, "Transfer-Encoding");
    for (const std::string& v : lengths)
      if (!allDigits(v) || v != lengths.front()) fail("request " + at + " has an ambiguous Content-Length");
    if (!codings.empty() && (codings.size() != 1 || !lengths.empty() || !iequals(codings[0], "chunked")))
      fail("request " + at + " has an ambiguous Transfer-Encoding");
    size_t hosts = valuesOf(r, "Host").size();
    bool http11 = r.protoMajor == 1 && r.protoMinor == 1;
    if (hosts > 1 || (http11 && hosts == 0)) fail("request " + at + " has a wrong number of Host fields");

    BodyFraming f;
    if (!codings.empty()) {
      f = readChunked(in, bodyStart);
    } else if (!lengths.empty()) {
      // Digits only, so the number is exact; beyond the input it cannot end.
      std::string_view rest = in.substr(bodyStart);
      bool fits = lengths.front().size() <= 9 && std::stoul(lengths.front()) <= rest.size();
      if (fits) {
        f.body = std::string(rest.substr(0, std::stoul(lengths.front())));
        f.end = bodyStart + f.body.size();
      } else {
        f.state = Framed::Incomplete;
        f.body = std::string(rest);
      }
    } else {
      f.end = bodyStart;
    }

    if (f.unjudged) return;

    if (r.bodyRead) {
      if (f.state == Framed::Complete) {
        if (!r.bodyError.empty()) {
          // A stricter reading of a chunk than the one above is fine, as
          // long as it ends the connection (checked below).
          if (r.bodyError.find("malformed") == std::string::npos || codings.empty())
            fail("request " + at + " failed on a body that is complete: " + r.bodyError);
          f.state = Framed::Malformed;
        } else if (r.body != f.body) {
          fail("request " + at + " body differs from its framing");
        }
      } else {
        if (r.bodyError.empty()) fail("request " + at + " body ended cleanly where its framing does not");
        if (f.body.compare(0, r.body.size(), r.body) != 0) fail("request " + at + " body is not a prefix of its framing");
        if (f.state == Framed::Incomplete && codings.empty() && r.body != f.body)
          fail("request " + at + " body lost bytes before the input ended");
      }
    }

    // A body the handler left unread is drained by the server before the
    // answer goes out; a broken one found there is refused instead. (A
    // chunked body may be judged more strictly by the server than above.)
    bool refused = a.status == 400 && a.get("x-seq").empty();
    bool foundMalformed = r.bodyRead ? r.bodyError.find("malformed") != std::string::npos : refused;
    if (!codings.empty() && foundMalformed) f.state = Framed::Malformed;
    bool drainedRefusal = !r.bodyRead && f.state == Framed::Malformed && refused;
    if (a.get("x-seq") != at && !drainedRefusal) fail("answer " + at + " is not the handler's");

    bool last = i + 1 == seen.size();
    std::string connection = a.get("connection");
    bool persistent = !hasToken(connection, "close") && (http11 || hasToken(connection, "keep-alive"));
    if (f.state != Framed::Complete) {
      // A broken body: the handler's answer (or, for a body the handler
      // left unread and the server drained, a refusal), then the end.
      if (persistent) fail("request " + at + " with a broken body kept the connection");
      if (!last) fail("a request was handled after a broken body");
      if (r.bodyRead && a.status != 500) fail("the handler's answer to a broken body was replaced");
      if (answers.size() != seen.size()) fail("an answer follows the one to a broken body");
      return;
    }
    if (a.status != 200) fail("answer " + at + " has a status the handler did not set");
    if (!persistent) {
      // The client asked for the close.
      bool asked = false;
      for (const std::string& v : valuesOf(r, "Connection")) asked = asked || hasToken(v, "close");
      // A body the handler left unread behind "Expect: 100-continue" may
      // never come, unless it was already read with the head: the server
      // may close instead of waiting for it.
      if (!r.bodyRead)
        for (const std::string& v : valuesOf(r, "Expect")) asked = asked || iequals(v, "100-continue");
      if (!http11) asked = asked || [&] {
        for (const std::string& v : valuesOf(r, "Connection"))
          if (hasToken(v, "keep-alive")) return false;
        return true;
      }();
      if (!asked) fail("request " + at + " closed the connection unasked");
      if (!last || answers.size() != seen.size()) fail("the server went on after closing");
      return;
    }
    pos = f.end;
  }

  // After the last request the server kept the connection: what is left is
  // either refused or an unfinished head.
  std::string_view rest = in.substr(pos);
  bool wholeHead = rest.find("\r\n\r\n") != std::string_view::npos;
  if (answers.size() == seen.size() + 1) {
    const Answer& refusal = answers.back();
    if (refusal.status != 400 && refusal.status != 431) fail("a refusal other than 400/431");
    if (refusal.get("connection") != "close") fail("a refusal keeps the connection");
    // Beast reads the request line and fields as they come, so a 400 may
    // come before the head is whole; never for nothing.
    if (rest.empty()) fail("a refusal with no request");
    if (refusal.status == 431 && rest.size() < tolvane::http::MaxHeadBytes) fail("431 for a head within the limit");
  } else if (wholeHead) {
    fail("a whole head was left unanswered");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (in.size() > tolvane::testing::MaxFeedBytes) return -1;  // not kept in the corpus
  tolvane::testing::FeedResult got = tolvane::testing::FeedConnInMemory(
      cut(in, data[0]), [n = size_t{0}](tolvane::http::ResponseWriter& w, tolvane::http::Request& r,
                                        SeenRequest& seen) mutable { answer(w, r, seen, n++); });
  check(in, got);
  return 0;
}
