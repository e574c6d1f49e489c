#include "tests/support/yaml.h"

#include <gtest/gtest.h>

namespace tolvane::testing {
namespace {

class reader {
 public:
  explicit reader(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      lines.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  YAMLNode parse() {
    YAMLNode root;
    root.key = "(root)";
    parseChildren(root, 0);
    EXPECT_EQ(pos, lines.size()) << "unparsed line " << pos + 1;
    return root;
  }

 private:
  static int indentOf(const std::string& line) { return static_cast<int>(line.find_first_not_of(' ')); }

  void parseChildren(YAMLNode& parent, int indent) {
    while (pos < lines.size() && indentOf(lines[pos]) >= indent && !::testing::Test::HasFatalFailure()) {
      const std::string& line = lines[pos];
      ASSERT_EQ(indentOf(line), indent) << "line " << pos + 1 << ": " << line;
      std::string rest = line.substr(indent);
      YAMLNode node;
      if (rest.rfind("- ", 0) == 0) {
        node.key = "-";
        lines[pos] = std::string(indent + 2, ' ') + rest.substr(2);
        YAMLNode item;
        parseEntry(item, indent + 2);
        node.children.push_back(std::move(item));
      } else {
        parseEntry(node, indent);
      }
      for (const YAMLNode& sibling : parent.children) {
        EXPECT_NE(sibling.key, node.key) << "repeated key below " << parent.key;
      }
      parent.children.push_back(std::move(node));
    }
  }

  void parseEntry(YAMLNode& node, int indent) {
    const std::string line = lines[pos].substr(indent);
    ++pos;
    size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << "line " << pos << ": " << line;
    ASSERT_TRUE(colon + 1 == line.size() || line[colon + 1] == ' ') << "line " << pos << ": " << line;
    node.key = line.substr(0, colon);
    node.value = colon + 1 < line.size() ? line.substr(colon + 2) : "";
    if (node.value == "|-") {
      while (pos < lines.size() && indentOf(lines[pos]) > indent) {
        ASSERT_EQ(indentOf(lines[pos]), indent + 2) << "line " << pos + 1;
        node.block.push_back(lines[pos].substr(indent + 2));
        ++pos;
      }
      EXPECT_FALSE(node.block.empty()) << node.key;
    } else if (node.value.empty()) {
      parseChildren(node, indent + 2);
      EXPECT_FALSE(node.children.empty()) << "empty mapping " << node.key;
    }
  }

  std::vector<std::string> lines;
  size_t pos = 0;
};

std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

void flatten(const YAMLNode& node, const std::string& prefix, std::map<std::string, std::string>& out) {
  int item = 0;
  for (const YAMLNode& c : node.children) {
    std::string path = prefix.empty() ? "" : prefix + ".";
    if (c.key == "-") {
      path += std::to_string(item++);
      out[path] = "";
      flatten(c, path, out);
      continue;
    }
    path += unquote(c.key);
    out[path] = c.block.empty() ? unquote(c.value) : "";
    flatten(c, path, out);
  }
}

}  // namespace

const YAMLNode& YAMLNode::Child(const std::string& name) const {
  for (const YAMLNode& c : children) {
    if (c.key == name) return c;
  }
  ADD_FAILURE() << "no key " << name << " below " << key;
  static const YAMLNode none;
  return none;
}

std::vector<std::string> YAMLNode::Keys() const {
  std::vector<std::string> out;
  for (const YAMLNode& c : children) out.push_back(c.key);
  return out;
}

YAMLNode ParseYAML(std::string_view text) { return reader(text).parse(); }

std::map<std::string, std::string> FlattenYAML(const YAMLNode& root) {
  std::map<std::string, std::string> out;
  flatten(root, "", out);
  return out;
}

}  // namespace tolvane::testing
