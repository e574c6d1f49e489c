// Conditional request headers (If-Match, If-None-Match, If-Range) judged
// against a representation's strong entity tag, or against none at all.
// Pure functions; safe for concurrent use.
#pragma once

#include <string_view>

#include "internal/http/request.h"

namespace tolvane::http {

enum class Precondition {
  Proceed,             // send the representation
  PreconditionFailed,  // answer 412
  NotModified,         // answer 304
};

// etag: the representation's strong entity tag with its quotes ("\"v1\""),
// empty when it has none (then no listed tag can match).
// If-Match fails unless it holds "*" or a strong tag equal to etag;
// If-None-Match "*" or a tag equal to etag (weak or not) fails, with 304 for
// GET and HEAD and 412 otherwise; the date conditions never decide anything.
Precondition CheckPreconditions(const Request& r, std::string_view etag = {});

// Whether a Range header may be honoured: true without If-Range, or when
// If-Range names etag as a strong tag. Otherwise its validator does not
// match, and the whole representation is sent in place of the ranges.
bool RangeAllowed(const Request& r, std::string_view etag = {});

}  // namespace tolvane::http
