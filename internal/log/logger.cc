// The logger's record format and its write. Safe for concurrent use:
// formatting happens outside the lock; the lock only keeps a record that
// takes several writes from being split by another.
#include "internal/log/logger.h"

#include <limits.h>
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

void writeAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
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
  if (!sink && line.size() <= PIPE_BUF) {
    std::shared_lock lock(mu);
    writeAll(fd, line);
  } else {
    std::unique_lock lock(mu);
    if (sink) {
      sink(line);
    } else {
      writeAll(fd, line);
    }
  }
  // A rare huge record does not pin its memory to the thread.
  if (line.capacity() > keptLineCapacity) std::string().swap(line);
}

}  // namespace tolvane::log
