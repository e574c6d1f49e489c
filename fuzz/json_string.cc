// JSON string escaping under random bytes. Every output must parse back with
// nlohmann/json into the input with each byte outside valid UTF-8 replaced by
// U+FFFD (decided here by decoding code points, not by byte ranges), hold no
// raw control character or U+2028/U+2029, and leave what was in the buffer
// before it untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/log/json.h"

namespace {

[[noreturn]] void violated(const char* what, const std::string& out) {
  std::fprintf(stderr, "invariant violated: %s\noutput: %s\n", what, out.c_str());
  std::abort();
}

// Length of the well-formed sequence at s[i] by decoding it; 0 when none.
size_t sequenceAt(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = u(0);
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) return 1;
  uint32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((u(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (u(k) & 0x3F);
  }
  static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (size_t i = 0; i < in.size();) {
    size_t n = sequenceAt(in, i);
    if (n == 0) {
      want += "\xEF\xBF\xBD";
      ++i;
    } else {
      want.append(in.substr(i, n));
      i += n;
    }
  }

  const std::string before = "{\"k\":";
  std::string out = before;
  tolvane::log::AppendJSONString(out, in);
  if (out.compare(0, before.size(), before) != 0) violated("the text before was changed", out);
  std::string text = out.substr(before.size());
  for (unsigned char c : text)
    if (c < 0x20) violated("a raw control character", out);
  if (text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos)
    violated("a raw line or paragraph separator", out);

  nlohmann::json parsed = nlohmann::json::parse(out + "}", nullptr, false);
  if (parsed.is_discarded()) violated("the record does not parse", out);
  if (!parsed["k"].is_string() || parsed["k"].get<std::string>() != want) violated("the string does not read back", out);
  return 0;
}
