// When a lingering close ends: a table of what the connection saw, look by
// look, and whether it was still open after each, on a clock the test
// moves by hand.
#include "internal/http/linger.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = LingerWatch::Clock;

struct look {
  std::chrono::milliseconds at;  // since the linger began
  size_t discarded;
  int64_t unsent;
  bool open;  // what KeepOpen must answer
};

struct lingerCase {
  std::string name;
  int64_t unsentAtStart;
  std::chrono::milliseconds until;  // since the linger began; a shutdown's deadline
  std::vector<look> looks;
};

constexpr std::chrono::milliseconds never = std::chrono::hours(24);
constexpr std::chrono::milliseconds quiet = LingerQuiet;

TEST(LingerWatchTest, EndsByTheTable) {
  const std::vector<lingerCase> cases = {
      {"nothing left to send closes at once, whatever input is unread", 0, never, {{0ms, 4096, 0, false}}},
      {"the last byte acknowledged closes", 1000, never, {{100ms, 0, 500, true}, {200ms, 0, 0, false}}},
      {"no progress either way for the quiet time closes", 1000, never,
       {{quiet - 1ms, 0, 1000, true}, {quiet, 0, 1000, false}}},
      {"acknowledgements are progress", 1000, never,
       {{quiet - 1ms, 0, 900, true}, {2 * quiet - 2ms, 0, 800, true}, {2 * quiet - 1ms, 0, 800, true},
        {3 * quiet - 2ms, 0, 800, false}}},
      {"discarded input is progress", 1000, never,
       {{quiet - 1ms, 65536, 1000, true}, {2 * quiet - 2ms, 1, 1000, true}, {3 * quiet - 2ms, 0, 1000, false}}},
      {"progress never outlasts the deadline", 1000, 7s,
       {{4s, 1, 900, true}, {6999ms, 1, 800, true}, {7s, 1, 700, false}}},
      {"a deadline already past closes at the first look", 1000, 0ms, {{0ms, 1, 999, false}}},
  };
  for (const lingerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    LingerWatch w(start, c.unsentAtStart, start + c.until);
    for (const look& l : c.looks) {
      EXPECT_EQ(w.KeepOpen(start + l.at, l.discarded, l.unsent), l.open) << "at " << l.at.count() << " ms";
    }
  }
}

// A shutdown that begins during a linger bounds it; a later, looser one
// does not lift an earlier bound.
TEST(LingerWatchTest, BoundTightensOnly) {
  const Clock::time_point start{};
  LingerWatch w(start, 1000, Clock::time_point::max());
  w.Bound(start + 3s);
  w.Bound(start + 60s);
  EXPECT_TRUE(w.KeepOpen(start + 2s, 1, 900));
  EXPECT_FALSE(w.KeepOpen(start + 3s, 1, 800));
}

// The next look comes soon enough to see acknowledgements, and never after
// the quiet time or the deadline runs out.
TEST(LingerWatchTest, NextLookComesBeforeEveryBound) {
  const Clock::time_point start{};
  LingerWatch w(start, 1000, start + 20ms);
  EXPECT_EQ(w.NextLook(start), start + LingerLook);
  EXPECT_EQ(w.NextLook(start + 15ms), start + 20ms);
  LingerWatch q(start, 1000, Clock::time_point::max());
  EXPECT_EQ(q.NextLook(start + quiet - 1ms), start + quiet);
}

}  // namespace
}  // namespace tolvane::http
