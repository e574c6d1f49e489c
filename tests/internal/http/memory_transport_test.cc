// The connection served from memory answers exactly as over a socket: every
// seed and regression input of the connection fuzz target, whole and cut
// into pieces, gives the same bytes on the wire and the same requests to
// the handler through both feeders; so does a download sent with sendfile.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/conn_feed.h"
#include "tests/support/memory_transport.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

std::string withoutDates(std::string out) {
  for (size_t at = out.find("\r\nDate: "); at != std::string::npos; at = out.find("\r\nDate: ", at + 2)) {
    size_t from = at + 8, to = out.find("\r\n", from);
    if (to == std::string::npos) break;
    out.replace(from, to - from, "-");
  }
  return out;
}

// Each feeder gets a copy of handler as it is, state included.
void expectSame(const std::vector<std::string_view>& pieces, const SeenHandler& handler, const std::string& what) {
  FeedResult socket = FeedConn(pieces, SeenHandler(handler));
  FeedResult memory = FeedConnInMemory(pieces, SeenHandler(handler));
  std::string want = withoutDates(socket.output), got = withoutDates(memory.output);
  size_t differ = std::mismatch(want.begin(), want.end(), got.begin(), got.end()).first - want.begin();
  EXPECT_EQ(got.size(), want.size()) << what;
  EXPECT_EQ(differ, want.size()) << what << ": the outputs differ from byte " << differ << ":\n"
                                 << want.substr(differ, 200) << "\n--- from memory:\n" << got.substr(differ, 200);
  EXPECT_EQ(memory.requests, socket.requests) << what;
}

std::vector<std::string_view> cutEvery(std::string_view in, size_t n) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < in.size(); at += n) out.push_back(in.substr(at, n));
  return out;
}

TEST(MemoryTransportTest, FuzzInputsAnswerAsOverASocket) {
  // The connection target's handler: the body read unless the target says
  // "skip", then a numbered answer.
  SeenHandler handler = [seq = size_t{0}](http::ResponseWriter& w, http::Request& r, SeenRequest& seen) mutable {
    if (seen.target.find("skip") == std::string::npos) ReadWholeBody(r, seen);
    w.header().Set("X-Seq", std::to_string(seq++));
    w.WriteHeader(seen.bodyError.empty() ? 200 : 500);
    w.Write("seen");
  };
  size_t inputs = 0;
  for (const char* dir : {"/fuzz/corpus/conn", "/fuzz/regressions/conn"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TOLVANE_SOURCE_DIR) + dir)) {
      std::ifstream f(entry.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (data.size() < 2) continue;
      std::string_view in = std::string_view(data).substr(1);  // the first byte picks the fuzzer's cuts
      ++inputs;
      for (size_t n : {in.size(), size_t{1}, size_t{7}}) {
        expectSame(cutEvery(in, n), handler, entry.path().filename().string() + " in pieces of " + std::to_string(n));
      }
    }
  }
  EXPECT_GT(inputs, 20u);
}

TEST(MemoryTransportTest, SendFileAnswersAsOverASocket) {
  TempDir dir;
  std::string path = dir.path() + "/file";
  std::string content;
  // Below the socket feeder's 16 KiB read, which would cut a longer message.
  for (int i = 0; i < 12000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;
  SeenHandler handler = [&](http::ResponseWriter& w, http::Request&, SeenRequest&) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    w.header().Set("Content-Length", std::to_string(content.size()));
    http::SendFileResult sent = w.SendFileFromStart(fd);
    ::close(fd);
    EXPECT_FALSE(sent.err) << sent.err.Text();
    EXPECT_EQ(sent.value, static_cast<int64_t>(content.size()));
  };
  std::string requests = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\n\r\n";
  expectSame({requests}, handler, "two downloads");
  FeedResult memory = FeedConnInMemory({requests}, handler);
  EXPECT_NE(memory.output.find("\r\n\r\n" + content + "HTTP/1.1 200"), std::string::npos);
}

TEST(MemoryTransportTest, RecvHandsOutOnePieceAtATime) {
  MemoryTransport t({"abc", "", "defgh"});
  char buf[4];
  EXPECT_EQ(t.Recv(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(t.Recv(buf, sizeof buf), 4);  // what does not fit waits for the next read
  EXPECT_EQ(std::string(buf, 4), "defg");
  EXPECT_EQ(t.Recv(buf, sizeof buf), 1);
  EXPECT_EQ(t.Recv(buf, sizeof buf), 0);
  t.ShutdownWrite();
  iovec piece{buf, 1};
  EXPECT_EQ(t.Send(&piece, 1, false), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace tolvane::testing
