#include "internal/client/progress.h"

#include <gtest/gtest.h>

namespace tolvane::client {
namespace {

using namespace std::chrono_literals;
using Clock = Progress::Clock;

struct capture {
  std::string text;
  int writes = 0;
  Progress::Sink sink() {
    return [this](std::string_view s) {
      text += s;
      ++writes;
    };
  }
};

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ClientProgress, LineFormat) {
  struct Case {
    int64_t done, total;
    double seconds;
    const char* want;
  } cases[] = {
      {48 << 20, 120 << 20, 4, "build-42: 48.0/120.0 MiB 40% 12.0 MiB/s"},
      {0, 0, 0, "build-42: 0.0/0.0 KiB 100% 0.0 KiB/s"},
      {512, 2048, 1, "build-42: 0.5/2.0 KiB 25% 0.5 KiB/s"},
      {3LL << 30, 3LL << 30, 2, "build-42: 3.0/3.0 GiB 100% 1.5 GiB/s"},
      {5 << 20, -1, 1, "build-42: 5.0 MiB 5.0 MiB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Progress::Line("build-42", c.done, c.total, c.seconds), c.want);
}

TEST(ClientProgress, LinesAtStartEveryTenSecondsOnRetryAndAtTheEnd) {
  capture out;
  Progress p(Progress::Style::Lines, false, "a", out.sink());
  const auto t0 = Clock::now();
  p.Start(1000 << 10, t0);
  for (int ms = 100; ms <= 25000; ms += 100) p.Update(ms * 40, 1000 << 10, t0 + std::chrono::milliseconds(ms));
  p.Retried(t0 + 25050ms);
  p.Finish(t0 + 26s);
  // Start, 10 s, 20 s, the retry, the end.
  EXPECT_EQ(count(out.text, "\n"), 5) << out.text;
  EXPECT_EQ(out.text.find('\r'), std::string::npos);
  EXPECT_EQ(out.text.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.text.substr(0, out.text.find('\n')), "a: 0.0/1000.0 KiB 0% 0.0 KiB/s");
}

TEST(ClientProgress, BarIsRedrawnAtMostFourTimesASecond) {
  capture out;
  Progress p(Progress::Style::Bar, false, "a", out.sink());
  const auto t0 = Clock::now();
  p.Start(100, t0);
  const int before = out.writes;
  for (int ms = 10; ms <= 3000; ms += 10) p.Update(ms / 30, 100, t0 + std::chrono::milliseconds(ms));
  const int draws = out.writes - before;
  EXPECT_LE(draws, 12);
  EXPECT_GE(draws, 11);
  EXPECT_EQ(out.text.find('\n'), std::string::npos);
  p.Finish(t0 + 3100ms);
  EXPECT_EQ(out.text.back(), '\n');
  EXPECT_NE(out.text.find("\ra [##############################] 0.1/0.1 KiB 100%"), std::string::npos) << out.text;
}

TEST(ClientProgress, MessagesClearTheBarAndTheFinalErrorLeavesItGone) {
  capture out;
  Progress p(Progress::Style::Bar, true, "a", out.sink());
  const auto t0 = Clock::now();
  p.Start(100, t0);
  out.text.clear();
  p.Warning("a: again");
  EXPECT_EQ(out.text.substr(0, 4), "\r\x1b[K");
  EXPECT_NE(out.text.find("\x1b[33mwarning:\x1b[0m a: again\n\ra ["), std::string::npos) << out.text;
  out.text.clear();
  p.Error("a: gone");
  EXPECT_EQ(out.text, "\r\x1b[K\x1b[31merror:\x1b[0m a: gone\n");

  capture plain;
  Progress lines(Progress::Style::Lines, false, "a", plain.sink());
  lines.Warning("a: again");
  lines.Error("a: gone");
  EXPECT_EQ(plain.text, "warning: a: again\nerror: a: gone\n");
}

}  // namespace
}  // namespace tolvane::client
