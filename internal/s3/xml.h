// The little XML the store speaks: the text of an element by name in its
// answers (error codes, upload ids, entity tags), with the five predefined
// entities and numeric references decoded, and text escaped for the
// documents sent to it. Not a parser: enough for the store's own flat
// answers. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::s3 {

// The decoded text of the first <name>...</name> at or after from; found
// false when there is none.
struct XmlText {
  std::string text;
  bool found = false;
  size_t end = 0;  // just past the closing tag
};
XmlText FindElement(std::string_view xml, std::string_view name, size_t from = 0);

// text with &, <, >, " and ' written as entities.
std::string XmlEscape(std::string_view text);

}  // namespace tolvane::s3
