// The multipart/byteranges layout: the size computed up front must be the
// size of the body as sent, whatever the widths of the numbers in the part
// heads.
#include "internal/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::http {
namespace {

std::string body(const MultipartLayout& layout, const std::vector<ByteRange>& ranges) {
  std::string out;
  for (size_t i = 0; i < ranges.size(); ++i) {
    out += layout.PartHead(ranges[i], i == 0);
    out += std::string(static_cast<size_t>(ranges[i].length), 'x');
  }
  return out + layout.Tail();
}

TEST(Multipart, BodySizeIsTheSizeOfTheBodySent) {
  struct Case {
    const char* partType;
    int64_t fileSize;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-8", 10, {{0, 1}, {9, 1}}},
      {"", 10, {{0, 1}, {9, 1}}},  // no Content-Type line
      {"application/json", 100, {{9, 1}, {9, 2}, {10, 90}, {99, 1}}},
      {"a/b", 1000000, {{0, 10}, {999999, 1}, {123456, 7}, {99999, 2}}},
      {"a/b", 5, {{4, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.partType) + " / " + std::to_string(c.fileSize));
    MultipartLayout layout(RandomBoundary(), c.partType, c.fileSize);
    std::string sent = body(layout, c.ranges);
    EXPECT_EQ(layout.BodySize(c.ranges), static_cast<int64_t>(sent.size())) << sent;
  }
}

TEST(Multipart, PartHeadsCarryDelimiterRangeAndType) {
  MultipartLayout layout("b0undary", "text/css", 100);
  EXPECT_EQ(layout.ContentType(), "multipart/byteranges; boundary=b0undary");
  EXPECT_EQ(layout.PartHead({0, 10}, true),
            "--b0undary\r\nContent-Range: bytes 0-9/100\r\nContent-Type: text/css\r\n\r\n");
  EXPECT_EQ(layout.PartHead({90, 10}, false),
            "\r\n--b0undary\r\nContent-Range: bytes 90-99/100\r\nContent-Type: text/css\r\n\r\n");
  EXPECT_EQ(layout.Tail(), "\r\n--b0undary--\r\n");
  EXPECT_EQ(RandomBoundary().size(), 30u);
}

}  // namespace
}  // namespace tolvane::http
