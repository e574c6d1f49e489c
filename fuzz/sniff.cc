// Content sniffing under random input. The data handed over lives in a heap
// block of exactly its first 512 bytes while the view claims its whole
// length, so a read past 512 bytes is a heap overflow for AddressSanitizer.
// The verdict must equal the one for the first 512 bytes alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/fileserver/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvane::fileserver::DetectContentType;
  using tolvane::fileserver::SniffLength;
  size_t kept = size < SniffLength ? size : SniffLength;
  std::unique_ptr<char[]> block(new char[kept]);
  if (kept > 0) std::memcpy(block.get(), data, kept);

  std::string whole = DetectContentType(std::string_view(block.get(), size));
  std::string head = DetectContentType(std::string_view(block.get(), kept));
  if (whole.empty() || whole != head) {
    std::fprintf(stderr, "invariant violated: \"%s\" for all %zu bytes, \"%s\" for the first %zu\n", whole.c_str(),
                 size, head.c_str(), kept);
    std::abort();
  }
  return 0;
}
