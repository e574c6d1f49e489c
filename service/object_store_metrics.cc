/*
 * Tallies the S3 client's requests as its observer reports them: each of the twelve operation
 * names in opNames owns a slot holding a duration histogram and counters keyed by answer code.
 * RequestDone finds the slot, records the time and makes a code's counter on first use; Requests
 * reads one counter back, and Write prints every counter and histogram as exposition text.
 */
#include "service/object_store_metrics.h"

#include "internal/metrics/exposition.h"

namespace tolvane {

namespace {

// The client's operations, in the order the exposition lists them.
constexpr std::array<std::string_view, 12> opNames = {
    "head_bucket",         "get_bucket_lifecycle",    "put_bucket_lifecycle",      "head_object",
    "get_object",          "put_object",              "delete_object",             "create_multipart_upload",
    "upload_part",         "complete_multipart_upload", "abort_multipart_upload", "create_bucket"};

// Upper bounds of the duration histogram's buckets, fifteen of them from 0.5 ms to 30 s; each
// opCounts builds its own copy.
std::vector<std::chrono::nanoseconds> bounds() {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  return {microseconds(500), milliseconds(1), milliseconds(2), milliseconds(5), milliseconds(10),
          milliseconds(25),  milliseconds(50), milliseconds(100), milliseconds(250), milliseconds(500),
          seconds(1),        seconds(2),       seconds(5),        seconds(10),       seconds(30)};
}

}  // namespace

// Each operation's answers by code, made on first use, and its durations.
struct ObjectStoreMetrics::opCounts {
  metrics::Histogram durations{bounds()};
  mutable sync::Mutex mu;
  // std::less<> lets Requests look up a string_view code without building a std::string.
  std::map<std::string, std::unique_ptr<metrics::Counter>, std::less<>> byCode GUARDED_BY(mu);
};

ObjectStoreMetrics::ObjectStoreMetrics() {
  for (auto& op : ops) op = std::make_unique<opCounts>();
}
ObjectStoreMetrics::~ObjectStoreMetrics() = default;

ObjectStoreMetrics::opCounts* ObjectStoreMetrics::countsOf(std::string_view op) const {
  for (size_t i = 0; i < opNames.size(); ++i) {
    if (opNames[i] == op) return ops[i].get();
  }
  // An op not in opNames lands in the last slot, the one Write labels create_bucket.
  return ops.back().get();
}

void ObjectStoreMetrics::RequestDone(std::string_view op, int status, std::chrono::nanoseconds took) noexcept {
  opCounts* counts = countsOf(op);
  counts->durations.Observe(took);
  // A status of 0 or less means no answer came: a 404 counts under "404", a status of 0 under
  // "error".
  const std::string code = status > 0 ? std::to_string(status) : "error";
  metrics::Counter* counter;
  {
    sync::MutexLock lock(counts->mu);
    auto& slot = counts->byCode[code];
    if (!slot) slot = std::make_unique<metrics::Counter>();
    counter = slot.get();
  }
  // Add runs outside the lock; the pointer stays valid because entries are never erased from
  // byCode.
  counter->Add();
}

uint64_t ObjectStoreMetrics::Requests(std::string_view op, std::string_view code) const {
  opCounts* counts = countsOf(op);
  sync::MutexLock lock(counts->mu);
  auto it = counts->byCode.find(code);
  return it == counts->byCode.end() ? 0 : it->second->Value();
}

void ObjectStoreMetrics::Write(std::string& out) const {
  metrics::Exposition e(out);
  e.Family("tolvane_object_store_requests_total", "counter", "Requests to the object store, by operation and answer.");
  for (size_t i = 0; i < opNames.size(); ++i) {
    sync::MutexLock lock(ops[i]->mu);
    // Only codes seen so far appear, in the map's string order, so "200" comes before "404" and
    // "404" before "error".
    for (const auto& [code, counter] : ops[i]->byCode) {
      e.Sample("tolvane_object_store_requests_total", {{"op", opNames[i]}, {"code", code}}, counter->Value());
    }
  }
  e.Family("tolvane_object_store_request_duration_seconds", "histogram",
           "How long requests to the object store took, by operation.");
  for (size_t i = 0; i < opNames.size(); ++i) {
    e.Histogram("tolvane_object_store_request_duration_seconds", {{"op", opNames[i]}}, ops[i]->durations);
  }
}

}  // namespace tolvane
