// URL query decoding with form rules.
// Pure functions; safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::http {

// Decoded values by exact name, each list in order of appearance.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pieces are cut at "&"; more than 10000 pieces give no values at all;
// pieces holding ";" are dropped, empty ones skipped; each splits at its
// first "="; "+" is a space, "%XX" a byte; a piece with a bad escape in its
// name or value is dropped.
QueryValues ParseQuery(std::string_view rawQuery);

// What ParseQuery(rawQuery) holds for name: the number of values, and the
// first of them written into first (left alone when there is none). Builds
// no map: binding one parameter costs no allocation beyond a long value.
size_t FindQueryValues(std::string_view rawQuery, std::string_view name, std::string& first);

// Decodes "%XX" escapes (and "+" as space when form is true). False when an
// escape is malformed.
bool Unescape(std::string_view in, bool form, std::string& out);

}  // namespace tolvane::http
