// The plain-text error response used for every answer that carries an
// error text.
#pragma once

#include <string_view>

#include "internal/http/response_writer.h"

namespace tolvane::http {

// Removes Content-Length, sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff", sends status and then text plus "\n".
void PlainError(ResponseWriter& w, std::string_view text, int status);

// The text of every 404 this server writes.
inline constexpr std::string_view NotFoundText = "404 page not found";

// PlainError with status 404 and NotFoundText.
void NotFound(ResponseWriter& w);

}  // namespace tolvane::http
