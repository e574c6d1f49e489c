// The strict parsing algorithms for a Dictionary and what it holds. A
// failure names what was expected and the offset where it was not found.
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base64/base64.h"
#include "internal/sfv/chars.h"
#include "internal/sfv/structured_field.h"

namespace tolvane::sfv {

namespace {

bool isBase64Char(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '/' || c == '='; }

// Keeps a list of (key, value) pairs free of repeated keys: a repeated key
// replaces the value in place. Lookups go through a map so that a long
// field of distinct keys costs linear time.
template <typename Value>
class Keyed {
 public:
  explicit Keyed(std::vector<std::pair<std::string, Value>>& out) : out(out) {}
  void Put(std::string key, Value value) {
    auto [it, added] = index.try_emplace(key, out.size());
    if (added) {
      out.emplace_back(std::move(key), std::move(value));
    } else {
      out[it->second].second = std::move(value);
    }
  }

 private:
  std::vector<std::pair<std::string, Value>>& out;
  std::unordered_map<std::string, size_t> index;
};

class Parser {
 public:
  explicit Parser(std::string_view in) : in(in) {}

  Result<sfv::Dictionary> ParseDictionary() {
    sfv::Dictionary dict;
    Keyed<Member> members(dict);
    skipSP();
    while (!atEnd()) {
      std::optional<std::string> key = parseKey();
      if (!key) return failed<sfv::Dictionary>();
      if (peek() == '=') {
        ++pos;
        std::optional<Member> m = parseItemOrInnerList();
        if (!m) return failed<sfv::Dictionary>();
        members.Put(std::move(*key), std::move(*m));
      } else {
        Item item{true, {}};
        if (!parseParameters(item.params)) return failed<sfv::Dictionary>();
        members.Put(std::move(*key), std::move(item));
      }
      skipOWS();
      if (atEnd()) break;
      if (peek() != ',') return fail<sfv::Dictionary>("\",\" after a member");
      ++pos;
      skipOWS();
      if (atEnd()) return fail<sfv::Dictionary>("a member after \",\"");
    }
    skipSP();
    if (!atEnd()) return fail<sfv::Dictionary>("the end of the field");
    return {std::move(dict), Error()};
  }

 private:
  bool atEnd() const { return pos == in.size(); }
  char peek() const { return atEnd() ? '\0' : in[pos]; }
  void skipSP() {
    while (!atEnd() && in[pos] == ' ') ++pos;
  }
  void skipOWS() {
    while (!atEnd() && (in[pos] == ' ' || in[pos] == '\t')) ++pos;
  }

  // Records the first failure; the callers return nullopt or false up to
  // ParseDictionary, which turns it into the error.
  std::nullopt_t expected(const char* what) {
    if (!failure) failure = what;
    return std::nullopt;
  }
  template <typename T>
  Result<T> fail(const char* what) {
    expected(what);
    return failed<T>();
  }
  template <typename T>
  Result<T> failed() {
    return {T{}, NewError(std::string("structured field: expected ") + (failure ? failure : "valid syntax") +
                          " at offset " + std::to_string(pos))};
  }

  std::optional<Member> parseItemOrInnerList() {
    if (peek() == '(') return parseInnerList();
    std::optional<Item> item = parseItem();
    if (!item) return std::nullopt;
    return Member(std::move(*item));
  }

  std::optional<Member> parseInnerList() {
    ++pos;  // "("
    InnerList list;
    for (;;) {
      skipSP();
      if (atEnd()) return expected("\")\" closing an inner list");
      if (peek() == ')') {
        ++pos;
        if (!parseParameters(list.params)) return std::nullopt;
        return Member(std::move(list));
      }
      std::optional<Item> item = parseItem();
      if (!item) return std::nullopt;
      list.items.push_back(std::move(*item));
      if (peek() != ' ' && peek() != ')') return expected("\" \" or \")\" after an item of an inner list");
    }
  }

  std::optional<Item> parseItem() {
    std::optional<BareItem> bare = parseBareItem();
    if (!bare) return std::nullopt;
    Item item{std::move(*bare), {}};
    if (!parseParameters(item.params)) return std::nullopt;
    return item;
  }

  bool parseParameters(Parameters& params) {
    Keyed<BareItem> keyed(params);
    while (peek() == ';') {
      ++pos;
      skipSP();
      std::optional<std::string> key = parseKey();
      if (!key) return false;
      BareItem value = true;
      if (peek() == '=') {
        ++pos;
        std::optional<BareItem> bare = parseBareItem();
        if (!bare) return false;
        value = std::move(*bare);
      }
      keyed.Put(std::move(*key), std::move(value));
    }
    return true;
  }

  std::optional<std::string> parseKey() {
    if (!IsLcAlpha(peek()) && peek() != '*') return expected("a key (lower-case letter or \"*\")");
    size_t from = pos;
    while (!atEnd() && IsKeyChar(in[pos])) ++pos;
    return std::string(in.substr(from, pos - from));
  }

  std::optional<BareItem> parseBareItem() {
    char c = peek();
    if (c == '-' || IsDigit(c)) return parseNumber();
    if (c == '"') return parseString();
    if (IsAlpha(c) || c == '*') return parseToken();
    if (c == ':') return parseByteSequence();
    if (c == '?') return parseBoolean();
    return expected("an item");
  }

  std::optional<BareItem> parseNumber() {
    bool negative = peek() == '-';
    if (negative) ++pos;
    if (!IsDigit(peek())) return expected("a digit");
    int64_t whole = 0, fraction = 0;
    size_t digits = 0, fractionDigits = 0;
    bool decimal = false;
    while (!atEnd()) {
      char c = in[pos];
      if (IsDigit(c)) {
        if (decimal) {
          fraction = fraction * 10 + (c - '0');
          ++fractionDigits;
        } else {
          whole = whole * 10 + (c - '0');
        }
        ++digits;
      } else if (!decimal && c == '.') {
        if (digits > 12) return expected("at most 12 digits before a decimal point");
        decimal = true;
      } else {
        break;
      }
      ++pos;
      // The digits so far, with the point counted as a character.
      if (!decimal && digits > 15) return expected("an integer of at most 15 digits");
      if (decimal && digits + 1 > 16) return expected("a decimal of at most 16 characters");
    }
    if (!decimal) return BareItem(negative ? -whole : whole);
    if (fractionDigits == 0) return expected("a digit after a decimal point");
    if (fractionDigits > 3) return expected("at most 3 digits after a decimal point");
    for (size_t i = fractionDigits; i < 3; ++i) fraction *= 10;
    int64_t thousandths = whole * 1000 + fraction;
    return BareItem(Decimal{negative ? -thousandths : thousandths});
  }

  std::optional<BareItem> parseString() {
    ++pos;  // the opening quote
    std::string out;
    while (!atEnd()) {
      char c = in[pos++];
      if (c == '\\') {
        if (atEnd()) return expected("a character after \"\\\"");
        char next = in[pos++];
        if (next != '"' && next != '\\') return expected("\\\" or \\\\ in a string");
        out += next;
      } else if (c == '"') {
        return BareItem(std::move(out));
      } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
        --pos;
        return expected("a visible ASCII character or space in a string");
      } else {
        out += c;
      }
    }
    return expected("a closing quote");
  }

  std::optional<BareItem> parseToken() {
    size_t from = pos;
    while (!atEnd() && (IsTchar(in[pos]) || in[pos] == ':' || in[pos] == '/')) ++pos;
    return BareItem(Token{std::string(in.substr(from, pos - from))});
  }

  std::optional<BareItem> parseByteSequence() {
    ++pos;  // the opening colon
    size_t close = in.find(':', pos);
    if (close == std::string_view::npos) return expected("a closing \":\"");
    std::string_view text = in.substr(pos, close - pos);
    for (char c : text) {
      if (!isBase64Char(c)) return expected("base64 in a byte sequence");
    }
    std::optional<std::string> bytes = base64::Decode(text);
    if (!bytes) return expected("base64 in a byte sequence");
    pos = close + 1;
    return BareItem(ByteSequence{std::move(*bytes)});
  }

  std::optional<BareItem> parseBoolean() {
    ++pos;  // "?"
    char c = peek();
    if (c != '0' && c != '1') return expected("0 or 1 after \"?\"");
    ++pos;
    return BareItem(c == '1');
  }

  std::string_view in;
  size_t pos = 0;
  const char* failure = nullptr;
};

}  // namespace

Result<Dictionary> ParseDictionary(std::string_view value) { return Parser(value).ParseDictionary(); }

Result<Dictionary> ParseDictionary(std::span<const std::string> lines) {
  if (lines.size() == 1) return ParseDictionary(std::string_view(lines.front()));
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += lines[i];
  }
  return ParseDictionary(std::string_view(joined));
}

const Member* Find(const Dictionary& dict, std::string_view key) {
  for (const auto& [k, m] : dict)
    if (k == key) return &m;
  return nullptr;
}

}  // namespace tolvane::sfv
