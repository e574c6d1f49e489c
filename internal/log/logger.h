// The process logger: structured records written as one JSON line each to
// standard error (or to a sink given by tests). Safe for concurrent use:
// each record is formatted first and then written whole, so lines of
// different threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/errors/error.h"

namespace tolvane::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record. Values keep their type: text is written as a
// JSON string, an integer as a number, a truth value as true/false and an
// error as its text.
struct Attr {
  std::string key;
  std::variant<std::string, int64_t, bool> value;
};

Attr Str(std::string key, std::string value);
Attr Int(std::string key, int64_t value);
Attr Bool(std::string key, bool value);
Attr Err(std::string key, const tolvane::Error& err);

class Logger {
 public:
  // Receives each finished line (with its line feed).
  using Sink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to file descriptor 2.
  Logger();
  // Writes each record to fd with write(2). Records of up to PIPE_BUF bytes
  // go out without waiting for one another: the kernel writes each of them
  // whole and in one piece (to a pipe, a file, a terminal or a stream
  // socket). A longer record, or a short one the kernel cut, takes several
  // writes and has the fd to itself meanwhile; short records that come
  // after it wait until it is out. A non-blocking fd without room is waited
  // for. Failed writes are ignored, as FdSink does.
  explicit Logger(int fd, Clock clock = nullptr);
  // Writes through sink, called under the logger's lock; clock supplies the
  // records' time (tests fix it). Records below Info are dropped.
  explicit Logger(Sink sink, Clock clock = nullptr);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  // The same for a list of attributes made at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  // The line a record would produce, with its final line feed.
  std::string Format(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

 private:
  static void appendRecord(std::string& out, std::chrono::system_clock::time_point t, Level level,
                           std::string_view msg, std::span<const Attr> attrs);

  // The lock for a short record's one write, and for every other write.
  std::shared_lock<std::shared_mutex> sharedTurn();
  std::unique_lock<std::shared_mutex> exclusiveTurn();

  // Held shared by the writers of short records to fd, exclusively by every
  // other write, so that a long record's pieces are never split by another.
  std::shared_mutex mu;
  // Taken on the way to mu, and kept by a writer while it waits for mu
  // exclusively.
  std::mutex gate;
  Sink sink;  // unset when writing to fd
  int fd = -1;
  Clock clock;
};

// A sink that writes each line to fd with one write(2), repeated only to
// finish a partial write, after EINTR, or once a non-blocking fd has room. Failures are ignored: a log that
// cannot be written must not stop the service.
Logger::Sink FdSink(int fd);

// The process-wide default logger. Before SetDefault it is a logger that
// writes to standard error. SetDefault does not take ownership; the logger
// must outlive its use as the default (nullptr restores the built-in one).
Logger& Default();
void SetDefault(Logger* logger);

void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// The plain text log: lines from components that have no structured logger
// of their own (the HTTP server). Once SetDefault has installed a logger,
// each line becomes one INFO record of it whose message is the line less one
// final line feed. Before that the line goes to standard error as it is,
// ended by a line feed.
void PlainLog(std::string_view line);

}  // namespace tolvane::log
