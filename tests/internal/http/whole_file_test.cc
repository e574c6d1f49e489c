// A whole file sent by its known size: framed as a file just opened is, sent
// by explicit offsets so that the descriptor's own offset stays where it is
// and several responses can send one descriptor at once, in the response's
// framing when something went out first, and an error when the file is
// shorter than said. A Server on a free loopback port, over raw sockets.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/response_writer.h"
#include "tests/support/http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_file.h"

namespace tolvane::http {
namespace {

using tolvane::testing::Conn;
using tolvane::testing::HttpServerTest;
using tolvane::testing::MakeRequest;
using tolvane::testing::Response;
using tolvane::testing::TempFile;

std::string pattern(size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return out;
}

// The head without its Date, which changes by the second.
std::vector<std::pair<std::string, std::string>> headWithoutDate(const Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : r.headers) {
    if (field.first != "Date") out.push_back(field);
  }
  return out;
}

class WholeFileTest : public HttpServerTest {
 protected:
  struct outcome {
    std::string query;
    SendFileResult result;
    off_t offsetAfter = -1;
  };

  // Serves file through one descriptor for every request, set at offset
  // 100 so that a send that used its own offset would show.
  void serve(const std::string& content) {
    file = std::make_unique<TempFile>(content);
    fd = file->Open();
    ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
    const auto size = static_cast<int64_t>(content.size());
    Start([this, size](ResponseWriter& w, Request& r) {
      const std::string& q = r.url.rawQuery;
      SendFileResult res;
      if (q == "start") {
        int own = file->Open();
        res = w.SendFileFromStart(own);
        ::close(own);
      } else {
        if (q == "after-write") w.Write("prefix:");
        if (q == "declared") w.header().Set("Content-Length", std::to_string(size));
        res = w.SendWholeFile(fd, q == "longer" ? size + 10 : size);
      }
      std::lock_guard lock(mu);
      outcomes.push_back({q, res, ::lseek(fd, 0, SEEK_CUR)});
    });
  }

  std::unique_ptr<TempFile> file;
  int fd = -1;
  std::mutex mu;
  std::vector<outcome> outcomes;  // guarded by mu

  void TearDown() override {
    HttpServerTest::TearDown();
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(WholeFileTest, FramedAsAFileJustOpenedAndSentByOffset) {
  const std::string content = pattern(10000);
  serve(content);
  Conn c(port);

  c.Send(MakeRequest("GET", "/f?start"));
  Response opened = c.Read();
  ASSERT_EQ(opened.status, 200);
  c.Send(MakeRequest("GET", "/f?whole"));
  Response whole = c.Read();
  EXPECT_EQ(whole.Header("Content-Length"), "10000");
  EXPECT_FALSE(whole.chunked);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(headWithoutDate(whole), headWithoutDate(opened));

  c.Send(MakeRequest("HEAD", "/f?whole"));
  Response head = c.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), "10000");
  EXPECT_EQ(head.body, "");

  // After body bytes, in the response's own framing.
  c.Send(MakeRequest("GET", "/f?after-write"));
  Response mixed = c.Read();
  EXPECT_TRUE(mixed.chunked);
  EXPECT_EQ(mixed.body, "prefix:" + content);

  c.Send(MakeRequest("GET", "/f?declared"));
  Response declared = c.Read();
  EXPECT_EQ(declared.Header("Content-Length"), "10000");
  EXPECT_FALSE(declared.chunked);
  EXPECT_EQ(declared.body, content);

  // Nothing of the HEAD response leaked onto the connection.
  c.Send(MakeRequest("GET", "/f?whole"));
  EXPECT_EQ(c.Read().body, content);

  EXPECT_TRUE(Stop().ok());
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 6u);
  for (const outcome& o : outcomes) {
    SCOPED_TRACE(o.query);
    EXPECT_TRUE(o.result.err.ok()) << o.result.err.Text();
    EXPECT_EQ(o.result.value, 10000);
    EXPECT_EQ(o.offsetAfter, 100) << "the descriptor's own offset moved";
  }
}

TEST_F(WholeFileTest, AFileShorterThanItsSizeFailsAndClosesTheConnection) {
  serve(pattern(5000));
  Conn c(port);
  c.Send(MakeRequest("GET", "/f?longer"));
  Response r = c.Read();
  EXPECT_EQ(r.Header("Content-Length"), "5010");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(Stop().ok());
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].result.err.ok());
  EXPECT_EQ(outcomes[0].result.value, 5000);
}

// Small files go out read and written with their head, larger ones by
// sendfile: both ways, on either side of where one gives way to the other,
// send the file whole and leave the descriptor's offset alone, and a file
// shorter than its size fails and closes the connection.
TEST_F(HttpServerTest, WholeFilesOnEitherSideOfTheSmallFileSize) {
  const std::vector<size_t> sizes = {1, 4096, 16383, 16384, 16385, 100000};
  std::vector<std::unique_ptr<TempFile>> files;
  std::vector<int> fds;
  for (size_t size : sizes) {
    files.push_back(std::make_unique<TempFile>(pattern(size)));
    fds.push_back(files.back()->Open());
    ASSERT_EQ(::lseek(fds.back(), 1, SEEK_SET), 1);
  }
  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  Start([&](ResponseWriter& w, Request& r) {
    const std::string& q = r.url.rawQuery;
    const size_t i = std::stoul(q.substr(0, q.find('-')));
    const auto size = static_cast<int64_t>(sizes[i]);
    const bool longer = q.find("-longer") != std::string::npos;
    SendFileResult res = w.SendWholeFile(fds[i], longer ? size + 10 : size);
    const off_t offset = ::lseek(fds[i], 0, SEEK_CUR);
    std::lock_guard lock(mu);
    if (longer != !res.err.ok() || res.value != size || offset != 1) {
      failures.push_back(q + ": sent " + std::to_string(res.value) + ", error \"" + res.err.Text() + "\", offset " +
                         std::to_string(offset));
    }
  });
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    Conn c(port);
    c.Send(MakeRequest("GET", "/f?" + std::to_string(i)));
    Response whole = c.Read();
    EXPECT_EQ(whole.Header("Content-Length"), std::to_string(sizes[i]));
    EXPECT_EQ(whole.body, pattern(sizes[i]));
    // The connection goes on after a whole file.
    c.Send(MakeRequest("GET", "/f?" + std::to_string(i) + "-longer"));
    Response cut = c.Read();
    EXPECT_EQ(cut.Header("Content-Length"), std::to_string(sizes[i] + 10));
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_TRUE(Stop().ok());
  for (int fd : fds) ::close(fd);
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(WholeFileTest, ResponsesSendOneDescriptorAtOnce) {
  // Large enough that the sends overlap on a loopback socket's buffer.
  const std::string content = pattern(4 << 20);
  serve(content);
  std::vector<std::string> bodies(4);
  std::vector<std::thread> clients;
  for (std::string& body : bodies) {
    clients.emplace_back([&] {
      Conn c(port);
      for (int i = 0; i < 3; ++i) {
        c.Send(MakeRequest("GET", "/f?whole"));
        Response r = c.Read();
        body = r.body == content ? "whole" : "body of " + std::to_string(r.body.size()) + " bytes, not the file";
        if (r.body != content) return;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& body : bodies) EXPECT_EQ(body, "whole");
}

}  // namespace
}  // namespace tolvane::http
