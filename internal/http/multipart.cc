// MultipartLayout: part heads as text and their sizes by arithmetic, and
// the boundary from a random device of its own.
#include "internal/http/multipart.h"

#include <random>

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

constexpr std::string_view rangeField = "Content-Range: bytes ";
constexpr std::string_view typeField = "Content-Type: ";

int64_t decimalDigits(int64_t v) {
  int64_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

}  // namespace

std::string RandomBoundary() {
  std::random_device device;
  std::string boundary;
  while (boundary.size() < 30) {
    uint32_t bits = device();
    for (int i = 0; i < 8 && boundary.size() < 30; ++i, bits >>= 4) boundary += text::LowerHexDigits[bits & 0xF];
  }
  return boundary;
}

MultipartLayout::MultipartLayout(std::string boundary, std::string partType, int64_t fileSize)
    : boundary(std::move(boundary)), partType(std::move(partType)), fileSize(fileSize) {}

std::string MultipartLayout::ContentType() const { return "multipart/byteranges; boundary=" + boundary; }

std::string MultipartLayout::PartHead(const ByteRange& range, bool first) const {
  std::string head = first ? "" : "\r\n";
  head += "--" + boundary + "\r\n";
  head += "Content-Range: " + range.ContentRange(fileSize) + "\r\n";
  if (!partType.empty()) {
    head += typeField;
    head += partType;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Mirrors PartHead byte for byte.
int64_t MultipartLayout::partHeadSize(const ByteRange& range, bool first) const {
  auto n = static_cast<int64_t>((first ? 0 : 2) + 2 + boundary.size() + 2);
  // "bytes FIRST-LAST/SIZE" CRLF
  n += static_cast<int64_t>(rangeField.size()) + decimalDigits(range.start) + 1 +
       decimalDigits(range.start + range.length - 1) + 1 + decimalDigits(fileSize) + 2;
  if (!partType.empty()) n += static_cast<int64_t>(typeField.size() + partType.size() + 2);
  return n + 2;
}

int64_t MultipartLayout::BodySize(const std::vector<ByteRange>& ranges) const {
  int64_t size = static_cast<int64_t>(Tail().size());
  for (size_t i = 0; i < ranges.size(); ++i) size += partHeadSize(ranges[i], i == 0) + ranges[i].length;
  return size;
}

std::string MultipartLayout::Tail() const { return "\r\n--" + boundary + "--\r\n"; }

}  // namespace tolvane::http
