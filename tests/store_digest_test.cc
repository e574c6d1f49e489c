// The store's digests: taken from the bytes as they stream in, kept with the
// entry, replaced on overwrite, checked before the rename when expected
// digests are given, and always the digest of the file Get opened, also
// while the id is overwritten.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/digest/sha256.h"
#include "service/store.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::StringReader;

digest::Sha256Sum sumOf(const std::string& data) {
  Result<digest::Sha256Sum> sum = digest::Sha256Of(data);
  EXPECT_TRUE(sum.err.ok());
  return sum.value;
}

std::string readAll(const io::File& file) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(file.fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Tells how often it heard of a change.
class countingListener : public StoreListener {
 public:
  void Stored(int64_t, int64_t) noexcept override { ++stored; }
  void Expired(int64_t) noexcept override {}
  std::atomic<int> stored{0};
};

class StoreDigestTest : public ::testing::Test {
 protected:
  Store::PutResult put(const std::string& id, const std::string& body, const std::string& type,
                       std::vector<digest::Sha256Sum> expected = {}) {
    StringReader r(body);
    return store->Put(id, r, type, expected);
  }

  testing::TempDir temp;
  countingListener listener;
  std::unique_ptr<Store> store = NewStore(temp.path(), 1h, listener);
};

TEST_F(StoreDigestTest, PutAndGetGiveTheDigestOfTheBytes) {
  // Sizes around the copy buffers, so that the digest spans several reads,
  // and past the size from which a thread of its own takes the digest
  // (bytes that differ by position, so that pieces out of order would show).
  std::string large(9 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7 + i / 4093) % 256);
  for (const std::string& body : {std::string(), std::string("abc"), std::string(32 * 1024, 'x'),
                                  std::string(32 * 1024 * 3 + 7, 'y'), large}) {
    SCOPED_TRACE(body.size());
    Store::PutResult p = put("a", body, "t");
    ASSERT_TRUE(p.err.ok()) << p.err.Text();
    EXPECT_EQ(p.digest, sumOf(body));
    Store::GetResult g = store->Get("a");
    ASSERT_TRUE(g.found);
    EXPECT_EQ(g.digest, sumOf(body));
    EXPECT_EQ(readAll(g.file), body);
  }
}

TEST_F(StoreDigestTest, ExpectedDigestsDecideWhetherTheBodyIsStored) {
  ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
  const digest::Sha256Sum right = sumOf("later"), wrong = sumOf("other");
  struct Case {
    const char* name;
    std::vector<digest::Sha256Sum> expected;
    bool stored;
  };
  const Case cases[] = {
      {"the one that matches", {right}, true},
      {"two that match", {right, right}, true},
      {"one that does not", {wrong}, false},
      {"a match and a mismatch", {right, wrong}, false},
      {"a mismatch and a match", {wrong, right}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(put("a", "earlier", "text/earlier").err.ok());
    const int storedBefore = listener.stored;
    Store::PutResult p = put("a", "later", "text/later", c.expected);
    Store::GetResult g = store->Get("a");
    ASSERT_TRUE(g.found);
    if (c.stored) {
      EXPECT_TRUE(p.err.ok()) << p.err.Text();
      EXPECT_EQ(p.value, 5);
      EXPECT_EQ(readAll(g.file), "later");
      EXPECT_EQ(g.contentType, "text/later");
      EXPECT_EQ(g.digest, right);
      EXPECT_EQ(listener.stored, storedBefore + 1);
    } else {
      EXPECT_TRUE(Is(p.err, ErrDigestMismatch)) << p.err.Text();
      EXPECT_EQ(p.value, 0);
      EXPECT_EQ(readAll(g.file), "earlier");
      EXPECT_EQ(g.contentType, "text/earlier");
      EXPECT_EQ(g.digest, sumOf("earlier"));
      EXPECT_EQ(listener.stored, storedBefore);
    }
    // No temporary file is left behind either way.
    EXPECT_EQ(names(temp.path()), std::vector<std::string>{"a"});
  }
  // A refused first upload leaves no artifact at all.
  EXPECT_TRUE(Is(put("fresh", "x", "t", {wrong}).err, ErrDigestMismatch));
  EXPECT_FALSE(store->Get("fresh").found);
}

// Readers see the id overwritten again and again; each must get the digest
// of the very file it opened, never the digest of the version next to it.
TEST_F(StoreDigestTest, GetPairsTheDigestWithTheFileItOpened) {
  // The same size, so that only the bytes tell the versions apart.
  const std::string versions[] = {std::string(4096, 'a'), std::string(4096, 'b')};
  const digest::Sha256Sum sums[] = {sumOf(versions[0]), sumOf(versions[1])};
  ASSERT_TRUE(put("x", versions[0], "t").err.ok());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, mismatches{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        Store::GetResult g = store->Get("x");
        if (!g.found) continue;
        std::string body = readAll(g.file);
        const int v = body == versions[0] ? 0 : body == versions[1] ? 1 : -1;
        if (v < 0 || g.digest != sums[v]) ++mismatches;
        ++reads;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; std::chrono::steady_clock::now() < until || reads < 1000; ++i) {
    ASSERT_TRUE(put("x", versions[i % 2], "t").err.ok());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mismatches, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace tolvane
