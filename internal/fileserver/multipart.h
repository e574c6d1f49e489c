// The body of a multipart/byteranges answer, laid out before anything is
// sent so that its Content-Length is known up front.
// Pure functions (RandomBoundary draws from the system's random source);
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fileserver/range.h"

namespace tolvane::fileserver {

struct MultipartPart {
  std::string head;  // delimiter line and part header, up to its blank line
  ByteRange range;   // the file bytes that follow head
};

struct MultipartBody {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<MultipartPart> parts;
  std::string tail;  // the closing delimiter
  int64_t size = 0;  // every head, range and the tail
};

// 30 random hexadecimal digits.
std::string RandomBoundary();

// One part per range, each with part_type (left out when empty) and the
// range's Content-Range against a file of file_size bytes.
MultipartBody PlanMultipart(const std::vector<ByteRange>& ranges, std::string_view part_type,
                            int64_t file_size, const std::string& boundary);

}  // namespace tolvane::fileserver
