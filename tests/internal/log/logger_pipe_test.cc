// The logger's fd writer against a standard error that is a non-blocking
// pipe read slowly: every record arrives, whole, and a long record gets its
// turn while short ones keep coming.
#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/log/logger.h"

namespace tolvane::log {
namespace {

using namespace std::chrono_literals;

const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1710074096));

struct testPipe {
  explicit testPipe(bool nonBlocking) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // One page: a writer meets a full pipe all the time.
    EXPECT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    if (nonBlocking) {
      EXPECT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    }
  }
  ~testPipe() {
    closeWriter();
    close(fds[0]);
  }
  void closeWriter() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// Reads everything until the writing end closes, a little at a time.
void readSlowly(int fd, std::string& into) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(20us);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

// The lines of out, each matched against want; counts per want index, and
// the lines that match none (torn or damaged).
struct lineTally {
  std::map<size_t, int> matched;
  int bad = 0;
  bool lastWhole = true;
};

lineTally tallyLines(const std::string& out, const std::vector<std::string>& want) {
  lineTally t;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) {
      t.lastWhole = false;
      break;
    }
    std::string_view line(out.data() + pos, end + 1 - pos);
    pos = end + 1;
    bool found = false;
    for (size_t i = 0; i < want.size() && !found; ++i) {
      if (line == want[i]) {
        ++t.matched[i];
        found = true;
      }
    }
    if (!found) ++t.bad;
  }
  return t;
}

TEST(LoggerPipe, NonBlockingPipeReadSlowlyLosesAndTearsNothing) {
  testPipe p(true);
  Logger logger(p.writer(), [] { return when; });
  constexpr int threads = 8;
  constexpr int records = 200;
  // Sizes from small to the atomic limit and beyond it.
  std::vector<std::string> payloads, want;
  for (int t = 0; t < threads; ++t) {
    size_t size = t == 0 ? 3 * PIPE_BUF : t == 1 ? PIPE_BUF - 200 : static_cast<size_t>(40 * t);
    payloads.emplace_back(size, static_cast<char>('a' + t));
    want.push_back(logger.Format(when, Level::Info, "w", {Int("t", t), Str("p", payloads.back())}));
  }
  ASSERT_LE(want[1].size(), size_t{PIPE_BUF});

  std::string out;
  std::thread reader([&] { readSlowly(p.reader(), out); });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < records; ++i) logger.Info("w", {Int("t", t), Str("p", payloads[t])});
    });
  }
  for (auto& w : workers) w.join();
  p.closeWriter();
  reader.join();

  lineTally got = tallyLines(out, want);
  EXPECT_TRUE(got.lastWhole);
  EXPECT_EQ(got.bad, 0) << "torn or damaged lines";
  for (int t = 0; t < threads; ++t) EXPECT_EQ(got.matched[t], records) << "records of thread " << t << " lost";
}

char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  return paren == std::string::npos || paren + 2 >= all.size() ? '?' : all[paren + 2];
}

// Short records hold the lock shared in turn, each waiting for room in a
// full pipe (blocking or not). A long record that comes along must be
// written after at most the short records already under way, not after
// however many the short writers go on to send.
void longRecordAmongShortOnes(bool nonBlocking) {
  testPipe p(nonBlocking);
  Logger logger(p.writer(), [] { return when; });
  constexpr int shortThreads = 4;
  constexpr int cap = 3000;  // per short writer, so that a starving run ends
  const std::string shortPayload(100, 's');
  const std::string longPayload(3 * PIPE_BUF, 'L');
  const std::string shortLine = logger.Format(when, Level::Info, "s", {Str("p", shortPayload)});
  const std::string longLine = logger.Format(when, Level::Info, "l", {Str("p", longPayload)});

  std::atomic<bool> longDone{false};
  std::vector<std::thread> shorts;
  for (int t = 0; t < shortThreads; ++t) {
    shorts.emplace_back([&] {
      for (int i = 0; i < cap && !longDone; ++i) logger.Info("s", {Str("p", shortPayload)});
    });
  }
  // The pipe is full and the short writers wait for room.
  while (true) {
    int queued = 0;
    ASSERT_EQ(ioctl(p.reader(), FIONREAD, &queued), 0);
    if (queued + static_cast<int>(shortLine.size()) > 4096) break;
    std::this_thread::sleep_for(1ms);
  }

  std::atomic<pid_t> longTid{0};
  std::thread longWriter([&] {
    longTid = static_cast<pid_t>(syscall(SYS_gettid));
    logger.Info("l", {Str("p", longPayload)});
    longDone = true;
  });
  while (longTid == 0) std::this_thread::sleep_for(1ms);
  // Asleep inside Info: waiting for its turn at the lock.
  while (threadState(longTid) != 'S') std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  int before = 0;
  ASSERT_EQ(ioctl(p.reader(), FIONREAD, &before), 0);

  std::string out;
  std::thread reader([&] { readSlowly(p.reader(), out); });
  longWriter.join();
  for (auto& s : shorts) s.join();
  p.closeWriter();
  reader.join();

  size_t at = out.find(longLine);
  ASSERT_NE(at, std::string::npos) << "the long record is missing or torn";
  ASSERT_GE(at, static_cast<size_t>(before));
  std::string between = out.substr(static_cast<size_t>(before), at - static_cast<size_t>(before));
  size_t overtook = 0;
  for (size_t pos = 0; (pos = between.find(shortLine, pos)) != std::string::npos; pos += shortLine.size()) ++overtook;
  EXPECT_LE(overtook, static_cast<size_t>(shortThreads)) << "short records written while the long one waited";
  lineTally got = tallyLines(out, {shortLine, longLine});
  EXPECT_EQ(got.bad, 0);
  EXPECT_EQ(got.matched[1], 1);
}

TEST(LoggerPipe, LongRecordIsNotStarvedByShortOnes) {
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "blocking pipe");
    longRecordAmongShortOnes(nonBlocking);
  }
}

}  // namespace
}  // namespace tolvane::log
