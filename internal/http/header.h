// A set of HTTP header fields. Names compare without regard to case; a name
// may carry several values, kept in the order they were added. Iteration
// gives fields in the order their names were first added.
// External synchronisation required.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

class Header {
 public:
  struct Field {
    std::string name;                 // as first added
    std::vector<std::string> values;  // at least one
  };

  // The first value of name, or empty when absent.
  std::string Get(std::string_view name) const;
  // All values of name, in order; empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  // Appends value to name's values.
  void Add(std::string_view name, std::string_view value);
  // Removes name and all its values.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;
  std::vector<Field> fields_;
};

}  // namespace tolvane::http
