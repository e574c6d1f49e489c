// Conditional request headers judged for files that carry neither an entity
// tag nor a modification time.
// Pure functions; safe for concurrent use.
#pragma once

#include "internal/http/request.h"

namespace tolvane::fileserver {

enum class Precondition {
  Proceed,             // serve the file
  PreconditionFailed,  // answer 412
  NotModified,         // answer 304
};

// If-Match with entity tags fails (no tag can match), "*" is satisfied;
// If-None-Match "*" fails (304 for GET and HEAD, 412 otherwise), with tags it
// is satisfied; the date conditions never decide anything.
Precondition CheckPreconditions(const http::Request& r);

// False when If-Range is present: its validator cannot match, so the whole
// file is sent in place of the requested ranges.
bool RangeAllowed(const http::Request& r);

}  // namespace tolvane::fileserver
