// The process metrics that Prometheus clients conventionally expose:
// resident memory, CPU time, open and allowed descriptors and the start
// time, read from /proc at each call. A figure that cannot be read is left
// out, family and all. Safe for concurrent use.
#pragma once

#include "internal/metrics/exposition.h"

namespace tolvane::metrics {

void WriteProcessMetrics(Exposition& out);

}  // namespace tolvane::metrics
