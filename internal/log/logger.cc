// The logger's record format and its write. Safe for concurrent use:
// formatting happens outside the lock; the lock only keeps a record that
// takes several writes from being split by another.
#include "internal/log/logger.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include "internal/log/json.h"

namespace tolvane::log {
namespace {

constexpr size_t keptLineCapacity = 4096;

// Levels between the named ones take the name below them, as Log filters by order.
const char* levelName(Level level) {
  if (level >= Level::Error) return "ERROR";
  if (level >= Level::Warn) return "WARN";
  if (level >= Level::Info) return "INFO";
  return "DEBUG";
}

void appendValue(std::string& out, const std::string& v) { AppendJSONString(out, v); }

void appendValue(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }

// Waits until fd can take more; false when it cannot be waited on.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return (p.revents & POLLNVAL) == 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

// One write(2) of line that took something: the bytes taken (all of them
// for a record that fits PIPE_BUF on a pipe), or -1 on a failure. A
// non-blocking descriptor that has no room is waited for, not given up on:
// a record dropped there would leave no trace.
ssize_t writeOnce(int fd, std::string_view line) {
  for (;;) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(fd)) continue;
    return -1;
  }
}

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = writeOnce(fd, line);
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Attr Str(std::string key, std::string value) { return Attr{std::move(key), std::move(value)}; }
Attr Int(std::string key, int64_t value) { return Attr{std::move(key), value}; }
Attr Bool(std::string key, bool value) { return Attr{std::move(key), value}; }
Attr Err(std::string key, const tolvane::Error& err) { return Attr{std::move(key), err.Text()}; }

Logger::Sink FdSink(int fd) {
  return [fd](std::string_view line) { writeAll(fd, line); };
}

Logger::Logger() : Logger(STDERR_FILENO) {}

Logger::Logger(int fd, Clock clock) : fd(fd), clock(std::move(clock)) {}

Logger::Logger(Sink sink, Clock clock) : sink(std::move(sink)), clock(std::move(clock)) {}

std::string Logger::Format(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string out;
  out.reserve(128 + msg.size());
  appendRecord(out, t, level, msg, {attrs.begin(), attrs.size()});
  return out;
}

void Logger::appendRecord(std::string& out, std::chrono::system_clock::time_point t, Level level,
                          std::string_view msg, std::span<const Attr> attrs) {
  // The timestamp has nothing a JSON string would escape.
  out += "{\"time\":\"";
  AppendRFC3339(out, t);
  out += "\",\"level\":\"";
  out += levelName(level);
  out += "\",\"msg\":";
  AppendJSONString(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(',');
    AppendJSONString(out, a.key);
    out.push_back(':');
    std::visit([&out](const auto& v) { appendValue(out, v); }, a.value);
  }
  out += "}\n";
}

// Both go through gate, which a writer waiting for the exclusive lock keeps:
// short records that come after it wait, so a long record is not starved
// by a steady stream of short ones holding the lock shared in turn.
std::shared_lock<std::shared_mutex> Logger::sharedTurn() {
  std::lock_guard<std::mutex> inLine(gate);
  return std::shared_lock<std::shared_mutex>(mu);
}

std::unique_lock<std::shared_mutex> Logger::exclusiveTurn() {
  std::lock_guard<std::mutex> inLine(gate);
  return std::unique_lock<std::shared_mutex>(mu);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (level < Level::Info) return;
  auto now = clock ? clock() : std::chrono::system_clock::now();
  // Each thread formats into a buffer of its own that it keeps: a record
  // costs no allocation once the buffer has grown to the usual size.
  thread_local std::string line;
  line.clear();
  appendRecord(line, now, level, msg, attrs);
  std::string_view rest = line;
  if (!sink && line.size() <= PIPE_BUF) {
    auto lock = sharedTurn();
    ssize_t n = writeOnce(fd, line);
    rest.remove_prefix(n < 0 ? rest.size() : static_cast<size_t>(n));
  }
  // A record cut short by the kernel (a full disk, a signal) is finished
  // with the descriptor to itself, as a long one is written.
  if (!rest.empty()) {
    auto lock = exclusiveTurn();
    if (sink) {
      sink(line);
    } else {
      writeAll(fd, rest);
    }
  }
  // A rare huge record does not pin its memory to the thread.
  if (line.capacity() > keptLineCapacity) std::string().swap(line);
}

}  // namespace tolvane::log
