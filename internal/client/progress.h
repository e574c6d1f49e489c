// What a command tells the person or the log watching it, on standard
// error: progress as a bar redrawn in place on a terminal (at most four
// times a second) or, in a log, as plain lines (at the start, every 10
// seconds, after each retry and at the end) with no carriage return and
// no escape code; and the warning and error lines, which clear the bar
// first. Time is passed in, so the pacing can be tested. One per command;
// not shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvane::client {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;
  enum class Style { None, Bar, Lines };

  // color: warning and error labels in colour (a terminal without NO_COLOR).
  Progress(Style style, bool color, std::string id, Sink sink);

  void Start(int64_t total, Clock::time_point now);
  // done of total bytes (total -1 while unknown).
  void Update(int64_t done, int64_t total, Clock::time_point now);
  // After a retry's warning: a line in the log at once.
  void Retried(Clock::time_point now);
  void Finish(Clock::time_point now);

  // "warning: ..." and "error: ..." lines, and -v's trace lines, whatever
  // the style; the caller leaves out what -q silences.
  void Warning(std::string_view text);
  void Error(std::string_view text);
  void Trace(std::string_view text);

  // "build-42: 48.0/120.0 MiB 40% 12.1 MiB/s"; seconds is the time since
  // the start, for the average rate.
  static std::string Line(std::string_view id, int64_t done, int64_t total, double seconds);

 private:
  void writeLine(std::string_view text);  // clears the bar, then redraws it
  void drawBar(Clock::time_point now);
  std::string bar(Clock::time_point now) const;
  double elapsed(Clock::time_point now) const;

  Style style;
  bool color;
  std::string id;
  Sink sink;
  bool started = false;
  bool barShown = false;
  int64_t done = 0, total = -1;
  Clock::time_point startTime{}, lastDraw{}, lastLine{};
};

}  // namespace tolvane::client
