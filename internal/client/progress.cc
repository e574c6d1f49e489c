/*
 * Renders progress as text handed to the sink, either as a bar redrawn in place with a carriage
 * return and an erase-to-end-of-line code, or as paced plain lines. Start fixes the start time and
 * total, and Update or Finish calls it first if it has not run. Update draws only when the
 * interval since the last draw or line has passed. writeLine clears a shown bar, writes its text
 * and redraws the bar, while Error clears the bar and leaves it off.
 */
#include "internal/client/progress.h"

#include <cstdio>

namespace tolvane::client {
namespace {

constexpr auto barInterval = std::chrono::milliseconds(250);
constexpr auto lineInterval = std::chrono::seconds(10);
constexpr int barWidth = 30;

// A size in the unit that suits the larger of the two, as "48.0/120.0 MiB".
std::string amount(int64_t done, int64_t total) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double scale = 1024;
  int unit = 0;
  const int64_t larger = std::max(done, total);
  // Sizes below 1 MiB stay in KiB, and TiB is the largest unit. For example, a larger value of
  // 5000000 is at least 1048576, so MiB is used and 5000000/1048576 prints as "4.8".
  while (unit < 3 && static_cast<double>(larger) >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  char buf[96];
  // A total of -1, which is unknown, prints only the bytes done.
  if (total >= 0) {
    std::snprintf(buf, sizeof buf, "%.1f/%.1f %s", done / scale, total / scale, units[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", done / scale, units[unit]);
  }
  return buf;
}

std::string rate(double bytesPerSecond) {
  static constexpr const char* units[] = {"KiB/s", "MiB/s", "GiB/s"};
  double scale = 1024;
  int unit = 0;
  while (unit < 2 && bytesPerSecond >= scale * 1024) {
    scale *= 1024;
    ++unit;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %s", bytesPerSecond / scale, units[unit]);
  return buf;
}

int percent(int64_t done, int64_t total) {
  // A total of 0 or an unknown total shows 100, and min caps the figure at 100 if done passes
  // total.
  if (total <= 0) return 100;
  return static_cast<int>(std::min<int64_t>(100, done * 100 / total));
}

}  // namespace

Progress::Progress(Style style, bool color, std::string id, Sink sink)
    : style(style), color(color), id(std::move(id)), sink(std::move(sink)) {}

std::string Progress::Line(std::string_view id, int64_t done, int64_t total, double seconds) {
  std::string line(id);
  line += ": " + amount(done, total);
  if (total >= 0) line += " " + std::to_string(percent(done, total)) + "%";
  // The rate is the average since Start. Zero seconds gives a rate of 0 rather than a division by
  // zero.
  line += " " + rate(seconds > 0 ? static_cast<double>(done) / seconds : 0);
  return line;
}

double Progress::elapsed(Clock::time_point now) const {
  return std::chrono::duration<double>(now - startTime).count();
}

void Progress::Start(int64_t totalBytes, Clock::time_point now) {
  // A later Start, for example from a retried attempt, keeps the first start time and total.
  if (started) return;
  started = true;
  total = totalBytes;
  startTime = lastDraw = lastLine = now;
  if (style == Style::Lines) sink(Line(id, 0, total, 0) + "\n");
  if (style == Style::Bar) drawBar(now);
}

void Progress::Update(int64_t doneBytes, int64_t totalBytes, Clock::time_point now) {
  if (!started) Start(totalBytes, now);
  done = doneBytes;
  total = totalBytes;
  if (style == Style::Bar && now - lastDraw >= barInterval) drawBar(now);
  if (style == Style::Lines && now - lastLine >= lineInterval) {
    lastLine = now;
    sink(Line(id, done, total, elapsed(now)) + "\n");
  }
}

void Progress::Retried(Clock::time_point now) {
  if (style == Style::Lines && started) {
    lastLine = now;
    sink(Line(id, done, total, elapsed(now)) + "\n");
  }
}

void Progress::Finish(Clock::time_point now) {
  // Finish with no Start first starts at now, so a transfer with no update still prints its line
  // or bar.
  if (!started) Start(total, now);
  if (style == Style::Lines) sink(Line(id, done, total, elapsed(now)) + "\n");
  if (style == Style::Bar) {
    drawBar(now);
    sink("\n");
    barShown = false;
  }
}

std::string Progress::bar(Clock::time_point now) const {
  std::string s = "\r" + id + " [";
  // An unknown or zero total leaves the bar empty. For example, 48 of 120 fills 48*30/120 = 12
  // cells.
  const int filled = total > 0 ? static_cast<int>(std::min<int64_t>(barWidth, done * barWidth / total)) : 0;
  s.append(filled, '#');
  s.append(barWidth - filled, '.');
  s += "] ";
  // The line without the id, which the bar already shows.
  std::string line = Line(id, done, total, elapsed(now));
  // Drops the id and the ": " that Line puts before the amount.
  s += line.substr(id.size() + 2);
  s += "\x1b[K";  // clear what a longer line left on the right
  return s;
}

void Progress::drawBar(Clock::time_point now) {
  lastDraw = now;
  barShown = true;
  sink(bar(now));
}

void Progress::writeLine(std::string_view text) {
  std::string out;
  if (barShown) out += "\r\x1b[K";
  out += text;
  out += "\n";
  // The bar is redrawn with lastDraw's time and lastDraw is left unchanged, so the paced redraw
  // schedule in Update is not reset.
  if (barShown) out += bar(lastDraw);
  sink(out);
}

void Progress::Warning(std::string_view text) {
  writeLine(std::string(color ? "\x1b[33mwarning:\x1b[0m " : "warning: ") + std::string(text));
}

void Progress::Error(std::string_view text) {
  // The last word: the bar is not drawn again below it.
  std::string out = barShown ? "\r\x1b[K" : "";
  // Once cleared, a later Warning or Trace neither clears nor redraws a bar until drawBar sets
  // barShown again.
  barShown = false;
  out += color ? "\x1b[31merror:\x1b[0m " : "error: ";
  out += text;
  out += "\n";
  sink(out);
}

void Progress::Trace(std::string_view text) { writeLine(text); }

}  // namespace tolvane::client
