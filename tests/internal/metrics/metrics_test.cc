// Counters and histograms under concurrent use, and the exposition text.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/metrics/counter.h"
#include "internal/metrics/exposition.h"
#include "internal/metrics/histogram.h"
#include "internal/metrics/process.h"

namespace tolvane::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsTest, ConcurrentCountsAreExact) {
  Counter c;
  Histogram h({1ms, 10ms});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50'000; ++i) {
        c.Add(2);
        h.Observe(std::chrono::milliseconds((i + t) % 20));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 8u * 50'000u * 2u);
  Histogram::Snapshot s = h.Read();
  ASSERT_EQ(s.cumulative.size(), 3u);
  EXPECT_EQ(s.count, 400'000u);
  EXPECT_EQ(s.cumulative.back(), s.count);
  // 0 and 1 ms fall in the first bucket (bounds are inclusive), up to 10 ms
  // in the second: per 20 observations 2, 11 and 20.
  EXPECT_EQ(s.cumulative[0], 400'000u * 2 / 20);
  EXPECT_EQ(s.cumulative[1], 400'000u * 11 / 20);
  EXPECT_EQ(s.sum, std::chrono::milliseconds(400'000 / 20 * (19 * 20 / 2)));
}

TEST(MetricsTest, ExpositionText) {
  std::string out;
  Exposition e(out);
  e.Family("x_total", "counter", "Help with \\ and\nline.");
  e.Sample("x_total", {{"a", "q\"b\\c\nd"}, {"code", "200"}}, uint64_t{7});
  e.Family("g", "gauge", "G.");
  e.Sample("g", {}, int64_t{-3});
  e.Sample("g", {}, 0.25);
  Histogram h({1ms, 2500ms});
  h.Observe(1ms);
  h.Observe(3s);
  e.Family("d_seconds", "histogram", "D.");
  e.Histogram("d_seconds", {{"route", "upload"}}, h);
  EXPECT_EQ(out,
            "# HELP x_total Help with \\\\ and\\nline.\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"q\\\"b\\\\c\\nd\",code=\"200\"} 7\n"
            "# HELP g G.\n"
            "# TYPE g gauge\n"
            "g -3\n"
            "g 0.25\n"
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{route=\"upload\",le=\"0.001\"} 1\n"
            "d_seconds_bucket{route=\"upload\",le=\"2.5\"} 1\n"
            "d_seconds_bucket{route=\"upload\",le=\"+Inf\"} 2\n"
            "d_seconds_sum{route=\"upload\"} 3.001\n"
            "d_seconds_count{route=\"upload\"} 2\n");
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(300), "300");
}

TEST(MetricsTest, ProcessFiguresAreThere) {
  std::string out;
  Exposition e(out);
  WriteProcessMetrics(e);
  for (const char* family : {"process_cpu_seconds_total counter", "process_open_fds gauge", "process_max_fds gauge",
                             "process_resident_memory_bytes gauge", "process_start_time_seconds gauge"}) {
    EXPECT_NE(out.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family << "\n" << out;
  }
  // The start time is this process's: within a day of now, in seconds.
  size_t at = out.find("\nprocess_start_time_seconds ");
  ASSERT_NE(at, std::string::npos);
  double start = std::stod(out.substr(at + 28));
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - start), 86400.0);
  size_t rss = out.find("\nprocess_resident_memory_bytes ");
  ASSERT_NE(rss, std::string::npos);
  EXPECT_GT(std::stoll(out.substr(rss + 31)), 0);
}

}  // namespace
}  // namespace tolvane::metrics
