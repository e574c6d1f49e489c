// The process-wide default logger and the bridge from plain text log lines.
// Safe for concurrent use; SetDefault is meant for start-up, before other
// threads log, but an atomic pointer keeps a late switch well-defined.
#include <unistd.h>

#include <atomic>

#include "internal/log/logger.h"

namespace tolvane::log {
namespace {

std::atomic<Logger*> installed{nullptr};

// Never destroyed, so that threads still logging at exit find it alive.
Logger& builtin() {
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace

Logger& Default() {
  Logger* l = installed.load(std::memory_order_acquire);
  return l ? *l : builtin();
}

void SetDefault(Logger* logger) { installed.store(logger, std::memory_order_release); }

void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Default().Info(msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Default().Warn(msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Default().Error(msg, attrs); }

void PlainLog(std::string_view line) {
  if (Logger* l = installed.load(std::memory_order_acquire)) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    l->Info(line);
    return;
  }
  std::string text(line);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  FdSink(STDERR_FILENO)(text);
}

}  // namespace tolvane::log
