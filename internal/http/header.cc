#include "internal/http/header.h"

#include <algorithm>

#include "internal/text/text.h"

namespace tolvane::http {

Header::Field* Header::find(std::string_view name) {
  for (auto& f : fields_) {
    if (text::EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

const Header::Field* Header::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

std::string Header::Get(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->values.front() : std::string();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? f->values : std::vector<std::string>();
}

bool Header::Has(std::string_view name) const { return find(name) != nullptr; }

void Header::Set(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    f->values.assign(1, std::string(value));
    return;
  }
  fields_.push_back(Field{std::string(name), {std::string(value)}});
}

void Header::Add(std::string_view name, std::string_view value) {
  if (Field* f = find(name)) {
    f->values.emplace_back(value);
    return;
  }
  fields_.push_back(Field{std::string(name), {std::string(value)}});
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return text::EqualFold(f.name, name); }),
                fields_.end());
}

}  // namespace tolvane::http
