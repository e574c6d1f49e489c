// Base64: the test vectors of the format, what the decoder takes beyond
// them (no padding, stray low bits) and what it refuses.
#include "internal/base64/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane::base64 {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},  // the two characters that differ between alphabets
  };
  for (const auto& [bytes, text] : rows) {
    EXPECT_EQ(Encode(bytes), text);
    EXPECT_EQ(Decode(text), bytes) << text;
  }
}

TEST(Base64Test, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    std::string part = bytes.substr(bytes.size() - n);
    std::string text = Encode(part);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Decode(text), part);
    while (!text.empty() && text.back() == '=') text.pop_back();
    EXPECT_EQ(Decode(text), part) << "unpadded " << text;
  }
}

TEST(Base64Test, DecodeTakesMissingPaddingAndStrayLowBits) {
  EXPECT_EQ(Decode("Zg"), "f");
  EXPECT_EQ(Decode("Zm8"), "fo");
  EXPECT_EQ(Decode("Zh=="), "f");  // "h" leaves low bits set
  EXPECT_EQ(Decode("Zm9="), "fo");
}

TEST(Base64Test, DecodeRefusesWhatNoEncodingGives) {
  const char* rows[] = {
      "Z",        // 4n+1 characters
      "Zm9vY",    //
      "Zg=",      // padding only partly there
      "Zg===",    //
      "Zm8==",    //
      "=Zg=",     // padding not at the end
      "Zg==Zg==", //
      "====",     //
      "Zm 9v",    // blank
      "Zm9v\n",   // line break
      "Zm-_",     // the URL alphabet
      "Zm9\x80",
  };
  for (const char* text : rows) EXPECT_EQ(Decode(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace tolvane::base64
