// Body reads larger than the connection's read buffer, which receive the
// body straight into the caller's buffer: whatever the pieces the bytes
// come in and the size of the reads, the body arrives whole and exact,
// never a byte of chunk framing or of the request behind it goes into it,
// and a connection that ends inside the body is an error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/body_reader.h"
#include "internal/http/request_parser.h"
#include "internal/http/socket.h"
#include "tests/support/memory_transport.h"
#include "tests/support/raw_http.h"

namespace tolvane::http {
namespace {

using tolvane::testing::MakeRequest;
using tolvane::testing::MemoryTransport;

// What the socket's own buffer takes in one read at most; a read asking
// for more went straight into the caller's buffer.
constexpr size_t socketBufferBytes = 32 * 1024;

// A memory transport that remembers the largest read asked of it.
class recordingTransport final : public Transport {
 public:
  explicit recordingTransport(std::vector<std::string_view> pieces) : inner(std::move(pieces)) {}
  ssize_t Recv(char* data, size_t size) override {
    largestAsked = std::max(largestAsked, size);
    return inner.Recv(data, size);
  }
  int Poll(int timeoutMs) override { return inner.Poll(timeoutMs); }
  ssize_t Send(const iovec* pieces, size_t count, bool more) override { return inner.Send(pieces, count, more); }
  ssize_t SendFile(int fileFd, off_t* offset, size_t size) override { return inner.SendFile(fileFd, offset, size); }
  void ShutdownWrite() override { inner.ShutdownWrite(); }

  size_t largestAsked = 0;

 private:
  MemoryTransport inner;
};

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The requests of one connection as the handler would see them.
struct connResult {
  std::vector<std::string> targets;
  std::vector<std::string> bodies;
  std::string bodyError;  // of the last body read, empty when it ended cleanly
  size_t largestRecv = 0;
};

// Reads every request from pieces, each body in reads of readSize.
connResult readAll(const std::vector<std::string_view>& pieces, size_t readSize) {
  recordingTransport transport(pieces);
  Socket socket(transport, "local", "remote");
  RequestParser parser;
  connResult got;
  std::vector<char> buf(readSize);
  for (;;) {
    parser.Reset();
    if (parser.ReadHead(socket) != RequestParser::HeadStatus::Ok) break;
    got.targets.push_back(parser.head().target);
    std::string body;
    io::ReadResult r;
    do {
      r = parser.ReadBody(socket, buf.data(), buf.size());
      EXPECT_LE(r.value, readSize);
      body.append(buf.data(), r.value);
    } while (r.value > 0 && !r.err);
    got.bodies.push_back(std::move(body));
    if (r.err) {
      got.bodyError = r.err.Text();
      break;
    }
  }
  got.largestRecv = transport.largestAsked;
  return got;
}

// input cut into pieces of every given size in turn (the last size
// repeating), plus input whole and cut at each given offset.
std::vector<std::vector<std::string_view>> cuts(std::string_view input, const std::vector<size_t>& offsets) {
  std::vector<std::vector<std::string_view>> out = {{input}};
  for (size_t size : {4096u, 65536u, 70001u, 300000u}) {
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < input.size(); at += size) pieces.push_back(input.substr(at, size));
    out.push_back(pieces);
  }
  for (size_t at : offsets) out.push_back({input.substr(0, at), input.substr(at)});
  return out;
}

const std::vector<size_t> readSizes = {16 * 1024, 40000, 256 * 1024, 1 << 20};

TEST(HttpRequestParserBody, LargeReadsOfALengthBodyStopAtItsEnd) {
  const std::string body = randomBytes(300000, 1);
  const std::string first = MakeRequest("POST", "/a", "", body, true);
  const std::string input = first + MakeRequest("GET", "/next") + MakeRequest("POST", "/c", "", "tail", true);
  // Cuts at the end of the head, inside the body, and exactly at its end.
  const size_t headEnd = first.size() - body.size();
  for (const auto& pieces : cuts(input, {headEnd, headEnd + 1, headEnd + 40000, first.size(), first.size() - 1})) {
    for (size_t readSize : readSizes) {
      SCOPED_TRACE("pieces " + std::to_string(pieces.size()) + ", reads of " + std::to_string(readSize));
      connResult got = readAll(pieces, readSize);
      ASSERT_EQ(got.targets, (std::vector<std::string>{"/a", "/next", "/c"}));
      EXPECT_TRUE(got.bodies[0] == body) << "body of " << got.bodies[0].size() << " bytes differs";
      EXPECT_EQ(got.bodies[1], "");
      EXPECT_EQ(got.bodies[2], "tail");
      EXPECT_EQ(got.bodyError, "");
      if (readSize > socketBufferBytes) {
        EXPECT_GT(got.largestRecv, socketBufferBytes);
      }
    }
  }
}

TEST(HttpRequestParserBody, LargeReadsOfAChunkedBodyStopAtEachChunksEnd) {
  const std::vector<size_t> chunkSizes = {100000, 40000, 1, 65524, 16384, 70000};
  const std::string head = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string body, framed;
  for (size_t i = 0; i < chunkSizes.size(); ++i) {
    std::string chunk = randomBytes(chunkSizes[i], static_cast<uint32_t>(10 + i));
    char size[32];
    std::snprintf(size, sizeof size, "%zx", chunkSizes[i]);
    framed += std::string(size) + (i == 2 ? ";ext=1" : "") + "\r\n" + chunk + "\r\n";
    body += chunk;
  }
  const std::string first = head + framed + "0\r\nTrailer: t\r\n\r\n";
  const std::string input = first + MakeRequest("GET", "/next");
  // Cuts at the end of the head, inside the first chunk's size line and
  // data, just past its data, and inside the trailer.
  const size_t at = head.size();
  for (const auto& pieces : cuts(input, {at, at + 3, at + 8, at + 100006, first.size() - 5})) {
    for (size_t readSize : readSizes) {
      SCOPED_TRACE("pieces " + std::to_string(pieces.size()) + ", reads of " + std::to_string(readSize));
      connResult got = readAll(pieces, readSize);
      ASSERT_EQ(got.targets, (std::vector<std::string>{"/a", "/next"}));
      EXPECT_TRUE(got.bodies[0] == body) << "body of " << got.bodies[0].size() << " bytes differs";
      EXPECT_EQ(got.bodyError, "");
      if (readSize > socketBufferBytes) {
        EXPECT_GT(got.largestRecv, socketBufferBytes);
      }
    }
  }
}

TEST(HttpRequestParserBody, ConnectionEndingInsideALargeReadIsUnexpectedEOF) {
  const std::string body = randomBytes(200000, 2);
  const std::string lengthHead = MakeRequest("POST", "/a", "Content-Length: 300000\r\n");
  const std::string chunkedHead = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& input : {lengthHead + body, chunkedHead + "493e0\r\n" + body}) {
    for (const auto& pieces : cuts(input, {lengthHead.size()})) {
      connResult got = readAll(pieces, 1 << 20);
      ASSERT_EQ(got.targets.size(), 1u);
      EXPECT_TRUE(got.bodies[0] == body) << "body of " << got.bodies[0].size() << " bytes differs";
      EXPECT_EQ(got.bodyError, "unexpected EOF");
    }
  }
}

// The body stream tells what is left of a declared length as it is read,
// and nothing of a chunked one.
TEST(HttpRequestParserBody, BodyReaderTellsWhatIsLeftOfADeclaredLength) {
  const std::string body = randomBytes(100000, 3);
  const std::string lengthRequest = MakeRequest("POST", "/a", "", body, true);
  const std::string chunkedRequest =
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n" + body + "\r\n0\r\n\r\n";
  for (bool chunked : {false, true}) {
    const std::string& input = chunked ? chunkedRequest : lengthRequest;
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    MemoryTransport transport({input});
    Socket socket(transport, "local", "remote");
    RequestParser parser;
    ASSERT_EQ(parser.ReadHead(socket), RequestParser::HeadStatus::Ok);
    BodyReader reader(socket, parser);
    std::vector<char> buf(30000);
    size_t read = 0;
    for (;;) {
      std::optional<uint64_t> left = reader.Remaining();
      if (chunked) {
        EXPECT_EQ(left, std::nullopt);
      } else {
        EXPECT_EQ(left, std::optional<uint64_t>(body.size() - read));
      }
      io::ReadResult r = reader.Read(buf.data(), buf.size());
      ASSERT_TRUE(r.err.ok()) << r.err.Text();
      if (r.value == 0) break;
      read += r.value;
    }
    EXPECT_EQ(read, body.size());
  }
}

}  // namespace
}  // namespace tolvane::http
