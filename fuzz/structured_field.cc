// The Dictionary parser behind the digest fields under random input. The
// input is the field's lines, separated by line feeds (a byte no field value
// holds).
// Invariants: a field that parses serialises without failure to printable
// ASCII, and that text parses back to the same Dictionary and serialises to
// itself; surrounding spaces change nothing. The digest readers agree with
// the parse: a field that does not parse is an invalid digest and asks for
// nothing, and a valid sha-256 digest is the member's 32 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/digest/digest_field.h"
#include "internal/sfv/structured_field.h"

namespace {

using namespace tolvane;

[[noreturn]] void violated(const char* what, std::string_view input, std::string_view text) {
  std::fprintf(stderr, "invariant violated: %s\n--- input\n%.*s\n--- serialised\n%.*s\n---\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t from = 0;;) {
    size_t nl = input.find('\n', from);
    lines.emplace_back(input.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }

  Result<sfv::Dictionary> dict = sfv::ParseDictionary(lines);
  digest::Sha256Member member = digest::ParseDigestField(lines);
  bool wants = digest::WantsSha256(lines);
  if (dict.err) {
    if (member.state != digest::Sha256Member::State::Invalid) violated("an unparsed field read as a digest", input, "");
    if (wants) violated("an unparsed field asks for a digest", input, "");
    return 0;
  }

  Result<std::string> text = sfv::Serialize(dict.value);
  if (text.err) violated(("a parsed field does not serialise: " + text.err.Text()).c_str(), input, "");
  for (char c : text.value)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
      violated("the text holds a byte outside printable ASCII", input, text.value);
  Result<sfv::Dictionary> again = sfv::ParseDictionary(std::string_view(text.value));
  if (again.err) violated(("the text does not parse: " + again.err.Text()).c_str(), input, text.value);
  if (!(again.value == dict.value)) violated("the text parses to another value", input, text.value);
  Result<std::string> text2 = sfv::Serialize(again.value);
  if (text2.value != text.value) violated("the text is not canonical", input, text.value);
  Result<sfv::Dictionary> padded = sfv::ParseDictionary("  " + text.value + "  ");
  if (padded.err || !(padded.value == dict.value)) violated("surrounding spaces change the value", input, text.value);

  const sfv::Member* m = sfv::Find(dict.value, "sha-256");
  if (member.state == digest::Sha256Member::State::Absent && m) violated("a sha-256 member read as none", input, text.value);
  if (member.state == digest::Sha256Member::State::Valid) {
    const sfv::Item* item = m ? std::get_if<sfv::Item>(m) : nullptr;
    const sfv::ByteSequence* bytes = item ? std::get_if<sfv::ByteSequence>(&item->value) : nullptr;
    if (!bytes || bytes->value.size() != 32 || std::memcmp(bytes->value.data(), member.sum.data(), 32) != 0)
      violated("a valid digest differs from the member's bytes", input, text.value);
  }
  if (wants) {
    const sfv::Item* item = m ? std::get_if<sfv::Item>(m) : nullptr;
    const int64_t* n = item ? std::get_if<int64_t>(&item->value) : nullptr;
    if (!n || *n < 1 || *n > 10) violated("a digest asked for without a preference of 1 to 10", input, text.value);
  }
  return 0;
}
