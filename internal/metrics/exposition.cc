// Exposition: text built by appending; numbers through to_chars.
#include "internal/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace tolvane::metrics {

namespace {

// HELP text escapes backslash and line feed; label values also the
// quotation mark.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

template <class T>
void appendInteger(std::string& out, T n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

std::string secondsText(std::chrono::nanoseconds d) {
  return FormatValue(static_cast<double>(d.count()) / 1e9);
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char digits[32];
  return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Exposition::start(std::string_view name, std::initializer_list<Label> labels, std::string_view extraKey,
                       std::string_view extraValue) {
  out += name;
  bool first = true;
  auto label = [&](std::string_view key, std::string_view value) {
    out += first ? '{' : ',';
    first = false;
    out += key;
    out += "=\"";
    appendEscaped(out, value, true);
    out += '"';
  };
  for (const Label& l : labels) label(l.first, l.second);
  if (!extraKey.empty()) label(extraKey, extraValue);
  if (!first) out += '}';
  out += ' ';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value) {
  start(name, labels);
  appendInteger(out, value);
  out += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
  start(name, labels);
  appendInteger(out, value);
  out += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  start(name, labels);
  out += FormatValue(value);
  out += '\n';
}

void Exposition::Histogram(std::string_view name, std::initializer_list<Label> labels,
                           const metrics::Histogram& h) {
  metrics::Histogram::Snapshot s = h.Read();
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    std::string le = i < h.bounds().size() ? secondsText(h.bounds()[i]) : "+Inf";
    start(bucket, labels, "le", le);
    appendInteger(out, s.cumulative[i]);
    out += '\n';
  }
  start(std::string(name) + "_sum", labels);
  out += secondsText(s.sum);
  out += '\n';
  start(std::string(name) + "_count", labels);
  appendInteger(out, s.count);
  out += '\n';
}

}  // namespace tolvane::metrics
