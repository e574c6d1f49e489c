// The body of a multipart/byteranges answer. Its length is computed from
// the ranges without building anything, so that Content-Length goes out
// first; each part head is made only when it is sent.
// Pure functions (RandomBoundary draws from the system's random source);
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/range.h"

namespace tolvane::http {

// 30 random hexadecimal digits.
std::string RandomBoundary();

// Parts cut from a file of fileSize bytes, each with partType (left out
// when empty) and its own Content-Range, between delimiters of boundary.
class MultipartLayout {
 public:
  MultipartLayout(std::string boundary, std::string partType, int64_t fileSize);

  // "multipart/byteranges; boundary=...".
  std::string ContentType() const;
  // The size of the whole body for ranges: every part head, range and the
  // closing delimiter.
  int64_t BodySize(const std::vector<ByteRange>& ranges) const;
  // The delimiter line and part header of range, up to its blank line; the
  // first part has no line end before its delimiter.
  std::string PartHead(const ByteRange& range, bool first) const;
  // The closing delimiter.
  std::string Tail() const;

 private:
  int64_t partHeadSize(const ByteRange& range, bool first) const;

  std::string boundary;
  std::string partType;
  int64_t fileSize;
};

}  // namespace tolvane::http
