// Structured field values of HTTP (RFC 8941): the Dictionary, its members
// (items and inner lists) and their parameters, parsed strictly and
// written back in canonical form. Values are plain data; the functions are
// pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace tolvane::sfv {

// A token (an unquoted word such as "gzip" or "text/html").
struct Token {
  std::string value;
  friend bool operator==(const Token&, const Token&) = default;
};

// Decoded bytes of a byte sequence (":base64:" on the wire).
struct ByteSequence {
  std::string value;
  friend bool operator==(const ByteSequence&, const ByteSequence&) = default;
};

// A decimal, exact to its three fractional digits: thousandths = 1500 is 1.5.
struct Decimal {
  int64_t thousandths = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// Integer, Decimal, String, Token, Byte Sequence or Boolean.
using BareItem = std::variant<int64_t, Decimal, std::string, Token, ByteSequence, bool>;

// Keys and values in their order; a key appears once.
using Parameters = std::vector<std::pair<std::string, BareItem>>;

struct Item {
  BareItem value;
  Parameters params;
  friend bool operator==(const Item&, const Item&) = default;
};

struct InnerList {
  std::vector<Item> items;
  Parameters params;
  friend bool operator==(const InnerList&, const InnerList&) = default;
};

using Member = std::variant<Item, InnerList>;

// Members in their order; a key appears once.
using Dictionary = std::vector<std::pair<std::string, Member>>;

// The largest magnitudes an Integer and a Decimal may have.
inline constexpr int64_t MaxInteger = 999'999'999'999'999;
inline constexpr int64_t MaxDecimalThousandths = 999'999'999'999'999;

// Parses a Dictionary field value. Fails on anything outside the grammar,
// including bytes after the last member and a trailing comma; an empty
// value is an empty Dictionary. A key given twice keeps its first position
// and takes its last value; the same holds for parameters.
Result<Dictionary> ParseDictionary(std::string_view value);

// The same for a field sent as several lines, read as their values joined
// with ", " (no lines: an empty Dictionary).
Result<Dictionary> ParseDictionary(std::span<const std::string> lines);

// The member named key, or null.
const Member* Find(const Dictionary& dict, std::string_view key);

// The canonical text of dict (empty for an empty Dictionary). Fails on what
// has no text: an invalid or repeated key, a token or string outside its
// grammar, a number out of range.
Result<std::string> Serialize(const Dictionary& dict);

}  // namespace tolvane::sfv
