// Header: the fields in order of first addition, and beside them, once
// there are more than a few, an open-addressing index of their positions by
// case-folded name.
// External synchronisation required.
#include "internal/http/header.h"

#include <algorithm>
#include <random>

#include "internal/text/text.h"

namespace tolvane::http {

namespace {

// Up to this many fields a lookup scans them; beyond it the index is kept.
constexpr size_t scanLimit = 16;
constexpr size_t absent = static_cast<size_t>(-1);
// What Clear keeps for reuse: this many spare fields, each with a name and
// one value of at most this many bytes. A hostile head leaves no more behind.
constexpr size_t keptFields = 16;
constexpr size_t keptBytes = 128;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The key of the index's hash, drawn once per process: names that share a
// probe chain cannot be worked out ahead of time, so a client cannot make
// a head's lookups cost in proportion to its fields.
struct hashKey {
  uint64_t k0, k1;
};

const hashKey& processKey() {
  static const hashKey key = [] {
    std::random_device source;
    auto draw = [&source] { return (static_cast<uint64_t>(source()) << 32) | source(); };
    return hashKey{draw(), draw()};
  }();
  return key;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// SipHash-1-3 under the process's key over the lower-cased bytes.
uint64_t foldHash(std::string_view s) {
  const hashKey& key = processKey();
  sipState st{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
              key.k1 ^ 0x7465646279746573ull};
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t m = 0;
    for (size_t b = 0; b < 8; ++b) m |= static_cast<uint64_t>(static_cast<unsigned char>(lower(s[i + b]))) << (8 * b);
    st.absorb(m);
  }
  uint64_t last = static_cast<uint64_t>(s.size()) << 56;
  for (size_t b = 0; i + b < s.size(); ++b) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(lower(s[i + b]))) << (8 * b);
  }
  st.absorb(last);
  st.v2 ^= 0xff;
  st.round();
  st.round();
  st.round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

// The field's single value, in the memory its string already has.
void setOnlyValue(Header::Field& f, std::string_view value) {
  f.values.resize(1);
  f.values.front().assign(value);
}

const std::string noValue;
const std::vector<std::string> noValues;

}  // namespace

size_t Header::locate(std::string_view name, size_t* probes) const {
  if (index.empty()) {
    for (size_t i = 0; i < used; ++i) {
      if (text::EqualFold(fields_[i].name, name)) return i;
    }
    return absent;
  }
  const uint64_t h = foldHash(name);
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = index.size() - 1;
  for (size_t slot = h & mask; index[slot].pos != 0; slot = (slot + 1) & mask) {
    if (probes) ++*probes;
    if (index[slot].tag != tag) continue;
    size_t i = index[slot].pos - 1;
    if (text::EqualFold(fields_[i].name, name)) return i;
  }
  return absent;
}

size_t Header::ProbeCount(std::string_view name) const {
  size_t probes = 0;
  (void)locate(name, &probes);
  return probes;
}

Header::Field* Header::find(std::string_view name) {
  size_t i = locate(name);
  return i == absent ? nullptr : &fields_[i];
}

const Header::Field* Header::find(std::string_view name) const {
  size_t i = locate(name);
  return i == absent ? nullptr : &fields_[i];
}

void Header::placeInIndex(size_t i) {
  const uint64_t h = foldHash(fields_[i].name);
  const size_t mask = index.size() - 1;
  size_t slot = h & mask;
  while (index[slot].pos != 0) slot = (slot + 1) & mask;
  index[slot] = Slot{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(h >> 32)};
}

// Sized to at most half full, a power of two.
void Header::rebuildIndex() {
  index.clear();
  if (used <= scanLimit) {
    index.shrink_to_fit();
    return;
  }
  size_t size = 64;
  while (size < 2 * used) size *= 2;
  index.assign(size, Slot{});
  for (size_t i = 0; i < used; ++i) placeInIndex(i);
}

void Header::append(std::string_view name, std::string_view value) {
  cleared = false;
  if (used < fields_.size()) {
    Field& spare = fields_[used];
    spare.name.assign(name);
    setOnlyValue(spare, value);
  } else {
    // Built in place: an initializer list would copy the value once more.
    Field f{std::string(name), {}};
    f.values.emplace_back(value);
    fields_.push_back(std::move(f));
  }
  ++used;
  if (used <= scanLimit) return;
  if (2 * used > index.size()) {
    rebuildIndex();
  } else {
    placeInIndex(used - 1);
  }
}

Header::Header(const Header& other)
    : fields_(other.fields_.begin(), other.fields_.begin() + static_cast<std::ptrdiff_t>(other.used)),
      used(other.used),
      cleared(other.cleared),
      index(other.index) {}

// Field by field into the fields and spares this header has, so that
// copying a header of the same shape allocates nothing.
Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  for (size_t i = 0; i < other.used; ++i) {
    if (i < fields_.size()) {
      fields_[i].name = other.fields_[i].name;
      fields_[i].values = other.fields_[i].values;
    } else {
      fields_.push_back(other.fields_[i]);
    }
  }
  used = other.used;
  // The spares beyond other's fields were not trimmed with it.
  cleared = false;
  index = other.index;
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::move(other.fields_)), used(other.used), cleared(other.cleared), index(std::move(other.index)) {
  other.fields_.clear();
  other.used = 0;
  other.cleared = true;
  other.index.clear();
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  fields_ = std::move(other.fields_);
  used = other.used;
  cleared = other.cleared;
  index = std::move(other.index);
  other.fields_.clear();
  other.used = 0;
  other.cleared = true;
  other.index.clear();
  return *this;
}

void Header::Clear() {
  // A header cleared before and untouched since has nothing to trim.
  if (cleared) return;
  cleared = true;
  used = 0;
  std::vector<Slot>().swap(index);
  if (fields_.size() > keptFields) {
    fields_.resize(keptFields);
    fields_.shrink_to_fit();
  }
  for (Field& f : fields_) {
    if (f.name.capacity() > keptBytes) std::string().swap(f.name);
    if (f.values.size() > 1) f.values.resize(1);
    if (f.values.capacity() > 1) f.values.shrink_to_fit();
    if (!f.values.empty() && f.values.front().capacity() > keptBytes) std::string().swap(f.values.front());
  }
}

const std::string& Header::Get(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->values.front() : noValue;
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->values : noValues;
}

bool Header::Has(std::string_view name) const { return find(name) != nullptr; }

void Header::Set(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    cleared = false;
    setOnlyValue(*f, value);
    return;
  }
  append(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    cleared = false;
    f->values.emplace_back(value);
    return;
  }
  append(name, value);
}

void Header::Del(std::string_view name) {
  size_t i = locate(name);
  if (i == absent) return;
  cleared = false;
  // The fields after it move up by one; the removed one becomes a spare.
  std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i), fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              fields_.begin() + static_cast<std::ptrdiff_t>(used));
  --used;
  if (!index.empty()) rebuildIndex();
}

}  // namespace tolvane::http
