// Range parsing and multipart planning under random input. The first byte
// picks the file's size: below 0x80 the next two bytes give a small size
// and the multipart body is built byte for byte and read back; otherwise
// the next eight give any size and only the arithmetic is checked. The rest
// is the Range header's value.
// Invariants: every range lies inside the file and selects at least one
// byte; no more ranges than elements written, and none at all beyond the
// limit; the planned Content-Length equals the bytes emitted part by part;
// each part carries its own Content-Range and exactly the file's bytes of
// that range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/http/multipart.h"
#include "internal/http/range.h"

namespace {

using namespace tolvane::http;

[[noreturn]] void violated(const char* what, std::string_view value, int64_t size) {
  std::fprintf(stderr, "invariant violated: %s\nsize %lld, Range: %.*s\n", what, static_cast<long long>(size),
               static_cast<int>(value.size()), value.data());
  std::abort();
}

char fileByte(int64_t at) { return static_cast<char>('a' + at % 23); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t len) {
  if (len < 1) return 0;
  bool small = data[0] < 0x80;
  size_t sizeBytes = small ? 2 : 8;
  if (len < 1 + sizeBytes) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data + 1, sizeBytes);
  int64_t size = static_cast<int64_t>(raw & (small ? 0xFFFF : 0x3FFFFFFFFFFFFFFF));
  std::string_view value(reinterpret_cast<const char*>(data) + 1 + sizeBytes, len - 1 - sizeBytes);
  auto fail = [&](const char* what) { violated(what, value, size); };

  RangeResult got = ParseRange(value, size);
  if (got.err && !got.ranges.empty()) fail("ranges next to an error");
  if (value.empty() && (got.err || !got.ranges.empty())) fail("an empty value selects something");
  size_t elements = 1;
  for (char c : value) elements += c == ',';
  if (got.ranges.size() > elements) fail("more ranges than elements");
  if (got.ranges.size() > MaxRanges) fail("more ranges than the limit");
  if (got.tooMany && (!got.ranges.empty() || elements <= MaxRanges)) fail("tooMany for a value within the limit");
  int64_t sum = 0;  // saturating, as many ranges can add up beyond int64_t
  for (const ByteRange& r : got.ranges) {
    if (r.start < 0 || r.length < 1 || r.start >= size || r.length > size - r.start) fail("a range outside the file");
    sum = r.length > INT64_MAX - sum ? INT64_MAX : sum + r.length;
    std::string want = "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                       std::to_string(size);
    if (r.ContentRange(size) != want) fail("Content-Range does not name the range");
  }
  if (SumRangesSize(got.ranges) != sum) fail("SumRangesSize is not the sum");
  // The file server answers ranges that add up beyond the file with the
  // whole file, so only the rest is ever planned.
  if (got.ranges.empty() || sum > size) return 0;

  const std::string boundary = "0123456789abcdef0123456789abcd";
  const std::string partType = small ? "text/plain" : "";
  MultipartLayout layout(boundary, partType, size);
  if (layout.ContentType() != "multipart/byteranges; boundary=" + boundary) fail("content type without the boundary");
  const int64_t planned = layout.BodySize(got.ranges);

  // Emit the body as the file server sends it: each part head made when
  // sent, then the range's bytes; count every byte.
  const std::string delimiter = "--" + boundary;
  int64_t emitted = 0;
  std::string out;  // the body itself, for a small file
  for (size_t i = 0; i < got.ranges.size(); ++i) {
    const ByteRange& r = got.ranges[i];
    std::string head = layout.PartHead(r, i == 0);
    std::string want = (i == 0 ? "" : "\r\n") + delimiter + "\r\nContent-Range: " + r.ContentRange(size) + "\r\n" +
                       (partType.empty() ? "" : "Content-Type: " + partType + "\r\n") + "\r\n";
    if (head != want) fail("a part head is not as a client reads it");
    emitted += static_cast<int64_t>(head.size()) + r.length;
    if (small) {
      out += head;
      for (int64_t k = 0; k < r.length; ++k) out += fileByte(r.start + k);
    }
  }
  std::string tail = layout.Tail();
  if (tail != "\r\n" + delimiter + "--\r\n") fail("the body does not end with the closing delimiter");
  emitted += static_cast<int64_t>(tail.size());
  if (emitted != planned) fail("planned size differs from the bytes emitted");
  if (!small) return 0;

  // Read the small body back as a client would: parts in order, each with
  // exactly the file's bytes of its range.
  out += tail;
  if (static_cast<int64_t>(out.size()) != planned) fail("planned size differs from the body built");
  size_t at = 0;
  for (size_t i = 0; i < got.ranges.size(); ++i) {
    const ByteRange& r = got.ranges[i];
    std::string head = (i == 0 ? "" : "\r\n") + delimiter + "\r\nContent-Range: " + r.ContentRange(size) +
                       "\r\nContent-Type: text/plain\r\n\r\n";
    if (out.compare(at, head.size(), head) != 0) fail("a part head is not where it belongs");
    at += head.size();
    for (int64_t k = 0; k < r.length; ++k)
      if (out[at + k] != fileByte(r.start + k)) fail("a part holds other bytes than its range");
    at += r.length;
  }
  if (out.substr(at) != tail) fail("the closing delimiter is not last");
  return 0;
}
