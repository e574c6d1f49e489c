#include "internal/digest/hash_thread.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::digest {
namespace {

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return s;
}

// Pieces go through two buffers that are filled again as soon as Submit
// returns, as the store does: the digest must be that of the stream in its
// order, whatever the piece sizes.
TEST(HashThreadTest, DigestOfPiecesThroughTwoReusedBuffersIsTheStreamsDigest) {
  struct Case {
    size_t streamSize, piece;
  };
  for (const Case c : {Case{1000, 1}, Case{100'000, 63}, Case{3'000'017, 64 * 1024}, Case{3'000'017, 1'048'581},
                       Case{3'000'017, 3'000'017}}) {
    SCOPED_TRACE(std::to_string(c.streamSize) + " bytes in pieces of " + std::to_string(c.piece));
    const std::string stream = pattern(c.streamSize);
    const size_t piece = c.piece;
    Sha256 hash;
    std::vector<char> buffers[2] = {std::vector<char>(piece), std::vector<char>(piece)};
    {
      std::unique_ptr<HashThread> thread = HashThread::Start(hash);
      ASSERT_NE(thread, nullptr);
      int k = 0;
      for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        std::copy_n(stream.data() + at, n, buffers[k].data());
        thread->Submit(buffers[k].data(), n);
        thread->Submit(buffers[k].data(), 0);  // an empty piece changes nothing
        k ^= 1;
      }
      EXPECT_TRUE(thread->Drain().ok());
    }
    Result<Sha256Sum> got = hash.Final();
    ASSERT_TRUE(got.err.ok());
    EXPECT_EQ(got.value, Sha256Of(stream).value);
  }
}

TEST(HashThreadTest, DrainReportsAFailedUpdate) {
  Sha256 hash;
  ASSERT_TRUE(hash.Final().err.ok());  // over: every Update fails from here on
  std::unique_ptr<HashThread> thread = HashThread::Start(hash);
  ASSERT_NE(thread, nullptr);
  const std::string data = "abc";
  thread->Submit(data.data(), data.size());
  EXPECT_FALSE(thread->Drain().ok());
}

// Going away waits for the piece under way, so its buffer may go right after.
TEST(HashThreadTest, DestructionWaitsForThePieceUnderWay) {
  Sha256 hash;
  {
    auto buffer = std::make_unique<std::string>(pattern(8 * 1024 * 1024));
    std::unique_ptr<HashThread> thread = HashThread::Start(hash);
    ASSERT_NE(thread, nullptr);
    thread->Submit(buffer->data(), buffer->size());
    thread.reset();
    buffer.reset();
  }
  Result<Sha256Sum> got = hash.Final();
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(got.value, Sha256Of(pattern(8 * 1024 * 1024)).value);
}

}  // namespace
}  // namespace tolvane::digest
