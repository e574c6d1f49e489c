// A reader for the small YAML subset openapi.yaml uses: block mappings,
// sequences whose items hold one entry, plain or double-quoted scalars and
// "|-" blocks. It fails the calling test on anything else, on indentation
// that is not two spaces deeper than the parent, and on a key that appears
// twice in one mapping, so a test never reads a document it misunderstood.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::testing {

// One "key: value" line with the lines nested below it. Values are kept
// exactly as written, quotes included, so tests see the quoting as well as
// the content. A sequence item ("- key: value") is a node with key "-" whose
// only child is the item's entry.
struct YAMLNode {
  std::string key;
  std::string value;               // raw text after ": ", empty for a parent
  std::vector<std::string> block;  // lines of a literal block, unindented
  std::vector<YAMLNode> children;

  // The child with that key; fails the test and returns an empty node when
  // there is none.
  const YAMLNode& Child(const std::string& name) const;
  std::vector<std::string> Keys() const;
};

// The document as a tree under a root node with key "(root)".
YAMLNode ParseYAML(std::string_view text);

// The tree flattened to "a.b.c" -> scalar: sequence items numbered from 0,
// quotes removed, parents and literal blocks mapped to "".
std::map<std::string, std::string> FlattenYAML(const YAMLNode& root);

}  // namespace tolvane::testing
