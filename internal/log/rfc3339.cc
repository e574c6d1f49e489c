// Record timestamps: RFC 3339 in the process's local time zone with the
// shortest exact fraction of the second. Safe for concurrent use
// (localtime_r; the zone is read from TZ the first time it is needed).
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "internal/log/json.h"

namespace tolvane::log {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

void AppendRFC3339(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division keeps the fraction positive for moments before 1970.
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }

  struct tm tm {};
  localtime_r(&secs, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, n);

  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, len);
  }

  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    long mins = std::labs(off) / 60;  // zones with odd seconds are cut to the minute
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
    out.append(buf, n);
  }
}

}  // namespace tolvane::log
