// The Prometheus text exposition format, version 0.0.4: a family's
// "# HELP" and "# TYPE" lines, then its samples, one per line, with label
// values escaped. Writes into a string; not safe for concurrent use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/metrics/histogram.h"

namespace tolvane::metrics {

// The Content-Type of the format.
inline constexpr std::string_view ExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

class Exposition {
 public:
  explicit Exposition(std::string& out) : out(out) {}

  // Starts a family; type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, int64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // A histogram's _bucket (with "le"), _sum (in seconds) and _count
  // samples; labels come before "le".
  void Histogram(std::string_view name, std::initializer_list<Label> labels, const metrics::Histogram& h);

 private:
  void start(std::string_view name, std::initializer_list<Label> labels, std::string_view extraKey = {},
             std::string_view extraValue = {});
  std::string& out;
};

// value in the format's spelling: the shortest text that reads back as
// the same double; "+Inf", "-Inf", "NaN".
std::string FormatValue(double value);

}  // namespace tolvane::metrics
