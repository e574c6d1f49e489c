// Range and conditional requests that every server of one representation
// answers alike, whatever its entity tag: the static files and the
// artifacts run the same table over the same bytes and must agree. None of
// the tags the cases name is a tag either of them gives out.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

// The representation the cases ask for: 1000 bytes of 0123456789 repeated,
// so that every byte tells its position modulo ten, and more bytes than
// the largest number of ranges honoured.
extern const std::string RangeDigits;
// The media type it is served with.
extern const std::string RangeDigitsType;

struct RangeCase {
  std::string name;
  std::string method;  // GET or HEAD
  std::vector<std::pair<std::string, std::string>> headers;
  int status;  // what both must answer
};

const std::vector<RangeCase>& RangeCases();

// type with the boundary of a multipart/byteranges type replaced by "B",
// and body with that boundary replaced too, so that two answers compare.
void NormalizeBoundary(std::string& type, std::string& body);

}  // namespace tolvane::testing
