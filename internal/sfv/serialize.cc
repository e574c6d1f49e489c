// The serialisation algorithms: the one canonical text of a value, which
// parses back to the same value.
#include <string>
#include <unordered_set>

#include "internal/base64/base64.h"
#include "internal/sfv/chars.h"
#include "internal/sfv/structured_field.h"

namespace tolvane::sfv {

namespace {

class Writer {
 public:
  bool WriteDictionary(const Dictionary& dict) {
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, member] : dict) {
      if (!seen.insert(key).second) return fail("a key given twice");
      if (!out.empty()) out += ", ";
      if (!writeKey(key)) return false;
      if (const Item* item = std::get_if<Item>(&member)) {
        if (const bool* b = std::get_if<bool>(&item->value); b && *b) {
          if (!writeParameters(item->params)) return false;
          continue;
        }
        out += '=';
        if (!writeItem(*item)) return false;
      } else {
        out += '=';
        if (!writeInnerList(std::get<InnerList>(member))) return false;
      }
    }
    return true;
  }

  std::string out;
  const char* failure = nullptr;

 private:
  bool fail(const char* what) {
    failure = what;
    return false;
  }

  bool writeInnerList(const InnerList& list) {
    out += '(';
    for (size_t i = 0; i < list.items.size(); ++i) {
      if (i > 0) out += ' ';
      if (!writeItem(list.items[i])) return false;
    }
    out += ')';
    return writeParameters(list.params);
  }

  bool writeItem(const Item& item) { return writeBareItem(item.value) && writeParameters(item.params); }

  bool writeParameters(const Parameters& params) {
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, value] : params) {
      if (!seen.insert(key).second) return fail("a parameter key given twice");
      out += ';';
      if (!writeKey(key)) return false;
      if (const bool* b = std::get_if<bool>(&value); b && *b) continue;
      out += '=';
      if (!writeBareItem(value)) return false;
    }
    return true;
  }

  bool writeKey(std::string_view key) {
    if (key.empty() || (!IsLcAlpha(key[0]) && key[0] != '*')) return fail("a key starting with a lower-case letter or \"*\"");
    for (char c : key) {
      if (!IsKeyChar(c))
        return fail("a key of lower-case letters, digits, \"_\", \"-\", \".\" and \"*\"");
    }
    out += key;
    return true;
  }

  bool writeBareItem(const BareItem& value) {
    return std::visit([this](const auto& v) { return write(v); }, value);
  }

  bool write(int64_t v) {
    if (v < -MaxInteger || v > MaxInteger) return fail("an integer of at most 15 digits");
    out += std::to_string(v);
    return true;
  }

  bool write(Decimal d) {
    if (d.thousandths < -MaxDecimalThousandths || d.thousandths > MaxDecimalThousandths)
      return fail("a decimal of at most 12 integer digits");
    int64_t magnitude = d.thousandths < 0 ? -d.thousandths : d.thousandths;
    if (d.thousandths < 0) out += '-';
    out += std::to_string(magnitude / 1000);
    out += '.';
    int64_t fraction = magnitude % 1000;
    std::string digits = {char('0' + fraction / 100), char('0' + fraction / 10 % 10), char('0' + fraction % 10)};
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    out += digits;
    return true;
  }

  bool write(const std::string& s) {
    out += '"';
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
        return fail("a string of visible ASCII characters and spaces");
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return true;
  }

  bool write(const Token& t) {
    const std::string& v = t.value;
    if (v.empty() || (!IsAlpha(v[0]) && v[0] != '*')) return fail("a token starting with a letter or \"*\"");
    for (char c : v) {
      if (!IsTchar(c) && c != ':' && c != '/') return fail("a token of token characters, \":\" and \"/\"");
    }
    out += v;
    return true;
  }

  bool write(const ByteSequence& b) {
    out += ':';
    out += base64::Encode(b.value);
    out += ':';
    return true;
  }

  bool write(bool b) {
    out += b ? "?1" : "?0";
    return true;
  }
};

}  // namespace

Result<std::string> Serialize(const Dictionary& dict) {
  Writer w;
  if (!w.WriteDictionary(dict)) return {"", NewError(std::string("structured field: cannot serialize: expected ") + w.failure)};
  return {std::move(w.out), Error()};
}

}  // namespace tolvane::sfv
