// SHA-256: the published vectors, a long stream fed in uneven pieces
// against the one-shot digest, and the life of one Sha256.
#include "internal/digest/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/text/text.h"

namespace tolvane::digest {
namespace {

std::string hex(const Sha256Sum& sum) {
  std::string out;
  for (uint8_t b : sum) {
    out += text::LowerHexDigits[b >> 4];
    out += text::LowerHexDigits[b & 15];
  }
  return out;
}

TEST(Sha256Test, KnownVectors) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, want] : rows) {
    Result<Sha256Sum> got = Sha256Of(data);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(hex(got.value), want) << data.size() << " bytes";
  }
}

TEST(Sha256Test, StreamInOddPiecesEqualsOneShot) {
  // 5 MiB of varied bytes, fed in pieces of 1 to 65,537 bytes, with empty
  // updates among them.
  std::string data(5 * 1024 * 1024 + 3, '\0');
  uint32_t state = 1;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  Sha256 h;
  size_t sizes[] = {1, 0, 7, 63, 64, 65, 4095, 65537, 13};
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
    ASSERT_FALSE(h.Update(data.data() + at, n));
    at += n;
  }
  Result<Sha256Sum> streamed = h.Final();
  Result<Sha256Sum> whole = Sha256Of(data);
  ASSERT_FALSE(streamed.err);
  ASSERT_FALSE(whole.err);
  EXPECT_EQ(streamed.value, whole.value);
  data[data.size() / 2] ^= 1;
  EXPECT_NE(Sha256Of(data).value, whole.value);
}

TEST(Sha256Test, FinalEndsTheDigestUntilReset) {
  Sha256 h;
  ASSERT_FALSE(h.Update("ab"));
  Sha256 moved = std::move(h);  // the digest so far moves with it
  ASSERT_FALSE(moved.Update("c"));
  Result<Sha256Sum> first = moved.Final();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.value, Sha256Of("abc").value);
  EXPECT_TRUE(moved.Update("more"));
  EXPECT_TRUE(moved.Final().err);
  EXPECT_TRUE(h.Update("x"));  // moved from

  ASSERT_FALSE(moved.Reset());
  ASSERT_FALSE(moved.Update("abc"));
  EXPECT_EQ(moved.Final().value, first.value);
}

}  // namespace
}  // namespace tolvane::digest
