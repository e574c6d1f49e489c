#include "internal/digest/digest_field.h"

#include <algorithm>
#include <variant>

#include "internal/base64/base64.h"
#include "internal/sfv/structured_field.h"

namespace tolvane::digest {

namespace {

constexpr std::string_view sha256Key = "sha-256";

}  // namespace

Sha256Member ParseDigestField(std::span<const std::string> lines) {
  using State = Sha256Member::State;
  Result<sfv::Dictionary> dict = sfv::ParseDictionary(lines);
  if (dict.err) return {State::Invalid, {}};
  const sfv::Member* member = sfv::Find(dict.value, sha256Key);
  if (!member) return {State::Absent, {}};
  const sfv::Item* item = std::get_if<sfv::Item>(member);
  const sfv::ByteSequence* bytes = item ? std::get_if<sfv::ByteSequence>(&item->value) : nullptr;
  Sha256Member out;
  if (!bytes || bytes->value.size() != out.sum.size()) return {State::Invalid, {}};
  std::copy(bytes->value.begin(), bytes->value.end(), out.sum.begin());
  out.state = State::Valid;
  return out;
}

bool WantsSha256(std::span<const std::string> lines) {
  if (lines.empty()) return false;
  Result<sfv::Dictionary> dict = sfv::ParseDictionary(lines);
  if (dict.err) return false;
  const sfv::Member* member = sfv::Find(dict.value, sha256Key);
  const sfv::Item* item = member ? std::get_if<sfv::Item>(member) : nullptr;
  const int64_t* preference = item ? std::get_if<int64_t>(&item->value) : nullptr;
  return preference && *preference >= 1 && *preference <= 10;
}

std::string DigestFieldValue(const Sha256Sum& sum) {
  std::string out(sha256Key);
  out += "=:";
  out += base64::Encode(Bytes(sum));
  out += ':';
  return out;
}

}  // namespace tolvane::digest
