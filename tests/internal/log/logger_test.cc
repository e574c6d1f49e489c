// The process logger: record layout, attribute typing and order, level
// filtering, the plain-log bridge and whole lines under concurrent writers.
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/errors/error.h"
#include "internal/log/logger.h"

namespace tolvane::log {
namespace {

using std::chrono::system_clock;

// 2024-03-10T12:34:56.5Z
const system_clock::time_point when =
    system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::milliseconds(1710074096500)));
constexpr char fixedTime[] = "\"time\":\"2024-03-10T12:34:56.5Z\"";

// A logger whose lines collect in `lines`, at a fixed moment in UTC.
class LoggerRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) savedTZ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    SetDefault(nullptr);
    if (savedTZ) {
      setenv("TZ", savedTZ->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) { lines.emplace_back(line); }, [] { return when; }};

 private:
  std::optional<std::string> savedTZ;
};

TEST_F(LoggerRecord, KeysInOrderWithoutSpaces) {
  logger.Info("tolvane listening", {Str("version", "0.1.0"), Str("addr", ":8080"), Str("dir", "/srv/data/content"),
                                    Str("swagger_ui", "/swagger/")});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("{") + fixedTime +
                          ",\"level\":\"INFO\",\"msg\":\"tolvane listening\",\"version\":\"0.1.0\",\"addr\":\":8080\","
                          "\"dir\":\"/srv/data/content\",\"swagger_ui\":\"/swagger/\"}\n");
}

TEST_F(LoggerRecord, AttributesKeepTypeAndOrder) {
  logger.Error("mixed", {Int("size_bytes", 1234), Bool("created", true), Bool("ok", false),
                         Int("min", std::numeric_limits<int64_t>::min()), Int("max", std::numeric_limits<int64_t>::max()),
                         Err("error", MakePathError("mkdir", "/srv/x", ENOTDIR)), Str("zeta", "last"),
                         Str("zeta", "again")});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("{") + fixedTime +
                          ",\"level\":\"ERROR\",\"msg\":\"mixed\",\"size_bytes\":1234,\"created\":true,\"ok\":false,"
                          "\"min\":-9223372036854775808,\"max\":9223372036854775807,"
                          "\"error\":\"mkdir /srv/x: not a directory\",\"zeta\":\"last\",\"zeta\":\"again\"}\n");
}

TEST_F(LoggerRecord, MessageKeysAndValuesAreEscaped) {
  logger.Warn("line\none \"q\"", {Str("k\"ey", "v\\al\x01"), Err("error", NewError("bad\xff"))});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("{") + fixedTime +
                          ",\"level\":\"WARN\",\"msg\":\"line\\none \\\"q\\\"\",\"k\\\"ey\":\"v\\\\al\\u0001\","
                          "\"error\":\"bad\\ufffd\"}\n");
}

TEST_F(LoggerRecord, LevelsBelowInfoAreDropped) {
  struct Case {
    Level level;
    const char* name;  // nullptr: no record
  } cases[] = {
      {Level::Debug, nullptr},
      {static_cast<Level>(-1), nullptr},
      {Level::Info, "INFO"},
      {Level::Warn, "WARN"},
      {Level::Error, "ERROR"},
      {static_cast<Level>(6), "WARN"},
      {static_cast<Level>(12), "ERROR"},
  };
  for (const Case& c : cases) {
    lines.clear();
    logger.Log(c.level, "m");
    if (c.name == nullptr) {
      EXPECT_TRUE(lines.empty()) << static_cast<int>(c.level);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0], std::string("{") + fixedTime + ",\"level\":\"" + c.name + "\",\"msg\":\"m\"}\n");
    }
  }
}

TEST_F(LoggerRecord, DefaultIsTheInstalledLogger) {
  SetDefault(&logger);
  EXPECT_EQ(&Default(), &logger);
  Info("a");
  Warn("b", {Int("n", 1)});
  Error("c");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], std::string("{") + fixedTime + ",\"level\":\"WARN\",\"msg\":\"b\",\"n\":1}\n");
  SetDefault(nullptr);
  EXPECT_NE(&Default(), &logger);
}

TEST_F(LoggerRecord, PlainLogBecomesInfoRecord) {
  SetDefault(&logger);
  struct Case {
    std::string line;
    std::string msg;  // as escaped in the record
  } cases[] = {
      {"http: Accept error: too many open files; retrying in 5ms\n",
       "http: Accept error: too many open files; retrying in 5ms"},
      {"no line feed", "no line feed"},
      {"two\n\n", "two\\n"},
      {"http: panic serving 1.2.3.4:5: boom\nstack\n", "http: panic serving 1.2.3.4:5: boom\\nstack"},
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    lines.clear();
    PlainLog(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("{") + fixedTime + ",\"level\":\"INFO\",\"msg\":\"" + c.msg + "\"}\n");
  }
}

// Points standard error at a temporary file for one test.
class LoggerStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/logger_stderr_XXXXXX";
    fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
  }
  std::string Captured() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      out.append(buf, n);
      off += n;
    }
    return out;
  }

 private:
  int fd = -1, saved = -1;
};

TEST_F(LoggerStderr, BuiltinDefaultWritesRecordsToStderr) {
  SetDefault(nullptr);
  Default().Info("before setup", {Int("n", 7)});
  std::string out = Captured();
  EXPECT_EQ(out.rfind("{\"time\":\"", 0), 0u) << out;
  EXPECT_NE(out.find("\",\"level\":\"INFO\",\"msg\":\"before setup\",\"n\":7}\n"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

TEST_F(LoggerStderr, PlainLogBeforeSetupStaysPlainText) {
  SetDefault(nullptr);
  PlainLog("http: Accept error: x; retrying in 5ms\n");
  PlainLog("no newline");
  EXPECT_EQ(Captured(), "http: Accept error: x; retrying in 5ms\nno newline\n");
}

TEST(LoggerSink, FailedWritesAreIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);  // fds[1] is now a closed descriptor: every write fails with EBADF
  Logger throughSink(FdSink(fds[1]));
  Logger toFd(fds[1]);
  // A writer that retried a failing write would never return.
  for (Logger* logger : {&throughSink, &toFd}) {
    auto done = std::async(std::launch::async, [&] { logger->Error("lost"); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

// Records from eight threads through a pipe, every line checked whole. The
// long ones (three times the pipe's atomic-write size) take several writes,
// so only the logger's lock keeps others out between their pieces; the short
// ones go out through the fd writer without waiting for one another.
TEST(LoggerConcurrency, LinesThroughPipeNeverInterleave) {
  struct Case {
    const char* name;
    bool throughSink;  // FdSink under the logger's lock instead of the fd writer
    size_t shortThreads;  // the first this many threads write short records
  };
  const Case cases[] = {
      {"sink, long records", true, 0},
      {"fd writer, long records", false, 0},
      {"fd writer, short records", false, 8},
      {"fd writer, short and long records", false, 4},
  };
  constexpr int threads = 8;
  constexpr int recordsPerThread = 150;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);

    std::string got;
    std::thread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
    });

    Logger::Clock clock = [] { return when; };
    std::optional<Logger> logger;
    if (c.throughSink) {
      logger.emplace(FdSink(fds[1]), clock);
    } else {
      logger.emplace(fds[1], clock);
    }
    std::vector<std::string> payloads;
    for (size_t t = 0; t < threads; ++t) {
      size_t size = t < c.shortThreads ? PIPE_BUF / 2 : 3 * PIPE_BUF;
      payloads.push_back(std::string(size, static_cast<char>('a' + t)));
    }
    std::vector<std::string> want;
    for (int t = 0; t < threads; ++t) {
      want.push_back(logger->Format(when, Level::Info, "worker", {Int("thread", t), Str("payload", payloads[t])}));
      // A record meant to be short must fit one atomic write; an ASSERT here
      // would return with the reader thread still running.
      if (static_cast<size_t>(t) < c.shortThreads) {
        EXPECT_LE(want.back().size(), size_t{PIPE_BUF});
      }
    }

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < recordsPerThread; ++i) logger->Info("worker", {Int("thread", t), Str("payload", payloads[t])});
      });
    }
    for (auto& w : workers) w.join();
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::map<int, int> perThread;
    size_t pos = 0;
    int bad = 0;
    while (pos < got.size()) {
      size_t end = got.find('\n', pos);
      ASSERT_NE(end, std::string::npos) << "last record is not whole";
      std::string line = got.substr(pos, end + 1 - pos);
      pos = end + 1;
      bool matched = false;
      for (int t = 0; t < threads; ++t) {
        if (line == want[t]) {
          ++perThread[t];
          matched = true;
          break;
        }
      }
      if (!matched) ++bad;
    }
    EXPECT_EQ(bad, 0) << "interleaved or damaged lines";
    for (int t = 0; t < threads; ++t) EXPECT_EQ(perThread[t], recordsPerThread) << "thread " << t;
  }
}

// A sink that is not itself thread-safe: the logger's lock must cover it.
TEST(LoggerConcurrency, SinkCallsAreSerialised) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string all;  // unguarded on purpose; ThreadSanitizer reports a race if calls overlap
  Logger logger([&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    all.append(line);
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) logger.Info("m", {Int("i", i)});
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_FALSE(overlapped);
  size_t records = 0;
  for (char c : all) records += c == '\n';
  EXPECT_EQ(records, 8u * 500u);
}

}  // namespace
}  // namespace tolvane::log
