// multipart/byteranges layout: "--boundary" lines between the parts, CRLF
// line ends, "--boundary--" at the close.
// Safe for concurrent use: each call draws from a random device of its own.
#include "internal/fileserver/multipart.h"

#include <random>

#include "internal/text/text.h"

namespace tolvane::fileserver {

std::string RandomBoundary() {
  std::random_device device;
  std::string boundary;
  while (boundary.size() < 30) {
    uint32_t bits = device();
    for (int i = 0; i < 8 && boundary.size() < 30; ++i, bits >>= 4) boundary += text::LowerHexDigits[bits & 0xF];
  }
  return boundary;
}

MultipartBody PlanMultipart(const std::vector<ByteRange>& ranges, std::string_view part_type,
                            int64_t file_size, const std::string& boundary) {
  MultipartBody body;
  body.content_type = "multipart/byteranges; boundary=" + boundary;
  for (const auto& r : ranges) {
    std::string head = body.parts.empty() ? "" : "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Range: " + r.ContentRange(file_size) + "\r\n";
    if (!part_type.empty()) {
      head += "Content-Type: ";
      head += part_type;
      head += "\r\n";
    }
    head += "\r\n";
    body.size += static_cast<int64_t>(head.size()) + r.length;
    body.parts.push_back({std::move(head), r});
  }
  body.tail = "\r\n--" + boundary + "--\r\n";
  body.size += static_cast<int64_t>(body.tail.size());
  return body;
}

}  // namespace tolvane::fileserver
