// Header's index against names a client chose to collide: names that share
// the slot under an unkeyed hash (FNV-1a with a final mix, computable by
// anyone) must not share a probe chain, so a head of many such names costs
// a few probes per lookup, not one per field before it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/http/header.h"

namespace tolvane::http {
namespace {

// The unkeyed hash a client can compute ahead of time.
uint64_t unkeyedHash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// count names that agree in the low `bits` bits of the unkeyed hash: under
// it they would all start their probe at one slot of an index of up to
// 2^bits slots.
std::vector<std::string> collidingNames(size_t count, int bits) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  std::vector<std::string> names;
  for (uint64_t i = 0; names.size() < count; ++i) {
    std::string name = "X-F" + std::to_string(i);
    if ((unkeyedHash(name) & mask) == 0) names.push_back(std::move(name));
  }
  return names;
}

struct probeTotals {
  size_t total = 0;
  size_t longest = 0;
};

probeTotals probesOf(const Header& h, const std::vector<std::string>& names) {
  probeTotals p;
  for (const std::string& n : names) {
    size_t c = h.ProbeCount(n);
    p.total += c;
    p.longest = std::max(p.longest, c);
  }
  return p;
}

TEST(HeaderFlood, NamesCollidingUnderTheUnkeyedHashKeepShortChains) {
  // 1000 fields make an index of 2048 slots: 11 bits pick the slot.
  constexpr size_t fields = 1000;
  const std::vector<std::string> names = collidingNames(fields, 11);
  ASSERT_EQ(unkeyedHash(names.front()) & 2047, unkeyedHash(names.back()) & 2047);

  Header h;
  for (const std::string& n : names) h.Add(n, "v" + n);
  ASSERT_EQ(h.fields().size(), fields);
  for (const std::string& n : names) ASSERT_EQ(h.Get(n), "v" + n);

  // One chain under the unkeyed hash: a lookup visits as many slots as
  // fields were added before it, about 500 on average. At most half full,
  // the keyed index needs about one and a half.
  probeTotals p = probesOf(h, names);
  EXPECT_GE(p.total, fields);
  EXPECT_LE(p.total, 4 * fields) << "probes per lookup grow with the number of fields";
  EXPECT_LE(p.longest, 64u);

  // Names that are not there end their search as quickly.
  std::vector<std::string> absent = collidingNames(fields + 200, 11);
  absent.erase(absent.begin(), absent.begin() + fields);
  for (const std::string& n : absent) EXPECT_FALSE(h.Has(n));
  EXPECT_LE(probesOf(h, absent).total, 4 * absent.size());
}

// Lookups fold case whatever the hash: the index finds a name written in
// other letters, and a name longer than one word of the hash.
TEST(HeaderFlood, IndexFoldsCase) {
  Header h;
  for (int i = 0; i < 100; ++i) h.Add("X-Long-Header-Name-" + std::to_string(i), std::to_string(i));
  EXPECT_GT(h.ProbeCount("x-long-header-name-7"), 0u);
  EXPECT_EQ(h.Get("x-LONG-header-NAME-7"), "7");
  EXPECT_EQ(h.Get("X-LONG-HEADER-NAME-99"), "99");
  EXPECT_FALSE(h.Has("X-Long-Header-Name-100"));
}

}  // namespace
}  // namespace tolvane::http
