// Process metrics from /proc/self/stat (CPU ticks, start ticks, resident
// pages), /proc/stat (boot time), /proc/self/fd and the descriptor limit.
#include "internal/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/text.h"

namespace tolvane::metrics {

namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string readSmallFile(const char* path) {
  std::string out;
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may hold spaces: element 0 is field 3 (the state).
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return fields;
}

bool statField(const std::vector<std::string_view>& fields, size_t number, int64_t& out) {
  if (number < 3 || number - 3 >= fields.size()) return false;
  return text::ParseDecimal(fields[number - 3], out);
}

bool bootTime(int64_t& out) {
  std::string stat = readSmallFile("/proc/stat");
  std::string_view s = stat;
  size_t at = s.find("\nbtime ");
  if (at == std::string_view::npos) return false;
  s = s.substr(at + 7);
  return text::ParseDecimal(s.substr(0, s.find('\n')), out);
}

int64_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  std::string stat = readSmallFile("/proc/self/stat");
  std::vector<std::string_view> fields = statFields(stat);

  int64_t user = 0, system = 0;
  if (ticks > 0 && statField(fields, 14, user) && statField(fields, 15, system)) {
    out.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.Sample("process_cpu_seconds_total", {}, static_cast<double>(user + system) / ticks);
  }
  int64_t fds = openDescriptors();
  if (fds >= 0) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, fds);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    if (limit.rlim_cur == RLIM_INFINITY) {
      out.Sample("process_max_fds", {}, static_cast<double>(INFINITY));
    } else {
      out.Sample("process_max_fds", {}, static_cast<uint64_t>(limit.rlim_cur));
    }
  }
  int64_t rss = 0;
  if (page > 0 && statField(fields, 24, rss)) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.Sample("process_resident_memory_bytes", {}, rss * page);
  }
  int64_t start = 0, boot = 0;
  if (ticks > 0 && statField(fields, 22, start) && bootTime(boot)) {
    out.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    out.Sample("process_start_time_seconds", {}, static_cast<double>(boot) + static_cast<double>(start) / ticks);
  }
}

}  // namespace tolvane::metrics
