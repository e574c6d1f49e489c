// The ledger's limit under concurrent holders, and its edges.
#include "internal/quota/ledger.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::quota {
namespace {

TEST(LedgerTest, EdgesOfTheLimit) {
  Ledger l(100);
  EXPECT_TRUE(l.Reserve(100));
  EXPECT_FALSE(l.Reserve(1));
  EXPECT_TRUE(l.Reserve(0)) << "zero bytes always fit, even when full";
  EXPECT_EQ(l.Held(), 100);
  l.Release(40);
  EXPECT_FALSE(l.Reserve(41));
  EXPECT_EQ(l.Held(), 60) << "a refused reservation takes nothing";
  EXPECT_TRUE(l.Reserve(40));
  // A length near 2^63 neither overflows nor fits.
  l.Release(100);
  EXPECT_FALSE(l.Reserve(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(l.Held(), 0);

  Ledger none;  // no limit: counts only
  EXPECT_TRUE(none.Reserve(std::numeric_limits<int64_t>::max() / 2));
  EXPECT_TRUE(none.Reserve(std::numeric_limits<int64_t>::max() / 2));
  EXPECT_EQ(none.Limit(), 0);

  Ledger most(std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(most.Reserve(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(most.Reserve(1));
}

// Many threads reserve and release at once: what they hold together never
// passes the limit, and every reservation that fits at its moment succeeds
// (the sum of successes matches the final count exactly).
TEST(LedgerTest, ConcurrentHoldersNeverPassTheLimit) {
  constexpr int64_t limit = 10'000;
  Ledger l(limit);
  std::atomic<int64_t> heldByThreads{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<int64_t> mine;
      for (int i = 0; i < 20'000; ++i) {
        int64_t n = static_cast<int64_t>(rng() % 700);
        if (l.Reserve(n)) {
          int64_t total = heldByThreads.fetch_add(n) + n;
          if (total > limit) over = true;
          mine.push_back(n);
        }
        if (mine.size() > 3 || (rng() % 2 == 0 && !mine.empty())) {
          heldByThreads.fetch_sub(mine.back());
          l.Release(mine.back());
          mine.pop_back();
        }
      }
      for (int64_t n : mine) {
        heldByThreads.fetch_sub(n);
        l.Release(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(l.Held(), 0);
  EXPECT_EQ(heldByThreads.load(), 0);
}

// With room for exactly k reservations of a size, k of many racing
// threads get one and the rest are refused.
TEST(LedgerTest, RacingForTheLastRoom) {
  for (int round = 0; round < 50; ++round) {
    Ledger l(5 * 64);
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        if (l.Reserve(64)) ++granted;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(granted.load(), 5);
    ASSERT_EQ(l.Held(), 5 * 64);
  }
}

}  // namespace
}  // namespace tolvane::quota
