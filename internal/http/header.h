// A set of HTTP header fields. Names compare without regard to case; a name
// may carry several values, kept in the order they were added. Iteration
// gives fields in the order their names were first added. Lookups and
// additions take time in proportion to the name's length, whatever the
// number of fields (request heads are written by clients). Clear keeps the
// memory of a few small fields for the next ones, so that a header reused
// for request after request stops allocating.
// External synchronisation required.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {

class Header {
 public:
  struct Field {
    std::string name;                 // as first added
    std::vector<std::string> values;  // at least one
  };

  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;

  // The first value of name, or empty when absent. The reference holds
  // until the header next changes.
  const std::string& Get(std::string_view name) const;
  // All values of name, in order; empty when absent. Valid as for Get.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends value to name's values.
  void Add(std::string_view name, std::string_view value);
  // Removes name and all its values.
  void Del(std::string_view name);
  // Removes every field.
  void Clear();

  std::span<const Field> fields() const { return {fields_.data(), used}; }

  // The index slots a lookup of name visits (0 while the few fields are
  // scanned instead), so that tests can see the probe chains stay short.
  size_t ProbeCount(std::string_view name) const;

 private:
  // The position of name in fields_, or size_t(-1); counts the index slots
  // visited into *probes when given.
  size_t locate(std::string_view name, size_t* probes = nullptr) const;
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;
  void append(std::string_view name, std::string_view value);
  // Places fields_[i] in index, which has room for it.
  void placeInIndex(size_t i);
  void rebuildIndex();

  // The first `used` are the fields; those after them are spares whose
  // memory the next additions reuse.
  std::vector<Field> fields_;  // named apart from its accessor fields()
  size_t used = 0;
  // Nothing was added, changed or removed since the last Clear.
  bool cleared = true;
  // Open addressing over fields_ by the names' case-folded hash, keyed per
  // process so that clients cannot choose names that collide. A slot
  // holds a position in fields_ plus one (0 when free) and the upper half of
  // that name's hash, so that most probes need not visit the field. Left
  // empty while a scan of the few fields is as quick.
  struct Slot {
    uint32_t pos = 0;
    uint32_t tag = 0;
  };
  std::vector<Slot> index;
};

}  // namespace tolvane::http
