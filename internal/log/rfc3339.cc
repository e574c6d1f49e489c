// Record timestamps: RFC 3339 in the process's local time zone with the
// shortest exact fraction of the second. Safe for concurrent use
// (localtime_r; the zone is read from TZ the first time it is needed).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/log/json.h"

namespace tolvane::log {

namespace {

// Writes the low width decimal digits of v, zero-padded (v >= 0), at p and
// returns the end: what "%0<width>d" prints for values that fit, without
// the cost of printf.
char* putDigits(char* p, long v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

void appendDigits(std::string& out, long v, int width) {
  char digits[20];
  out.append(digits, putDigits(digits, v, width));
}

}  // namespace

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

  // A year outside 0..9999 takes as many digits as it has, as printf's
  // "%04d" would.
  long year = tm.tm_year + 1900L;
  if (year >= 0 && year <= 9999) {
    appendDigits(out, year, 4);
  } else {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%04ld", year);
    out.append(buf, static_cast<size_t>(n));
  }
  // The rest of the date and time, put together before one append.
  char text[16];
  char* p = text;
  *p++ = '-';
  p = putDigits(p, tm.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, tm.tm_mday, 2);
  *p++ = 'T';
  p = putDigits(p, tm.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, tm.tm_min, 2);
  *p++ = ':';
  p = putDigits(p, tm.tm_sec, 2);
  out.append(text, p);

  if (frac != 0) {
    int len = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --len;
    }
    out.push_back('.');
    appendDigits(out, frac, len);
  }

  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    long mins = std::labs(off) / 60;  // zones with odd seconds are cut to the minute
    out.push_back(sign);
    // An offset of 100 hours or more (none exists) would print in full.
    if (mins / 60 < 100) {
      appendDigits(out, mins / 60, 2);
    } else {
      out += std::to_string(mins / 60);
    }
    out.push_back(':');
    appendDigits(out, mins % 60, 2);
  }
}

}  // namespace tolvane::log
