// PlainError: the one-line text answer for every error the HTTP layer and
// the handlers report. No shared state.
#include "internal/http/plain_error.h"

#include <string>

namespace tolvane::http {

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.header();
  // A length set for a body that will not be sent would frame this one wrongly.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The status is out; a failed write can only be seen by the server.
  // Short texts (all of the service's) are put together on the stack.
  char line[256];
  if (text.size() < sizeof line) {
    text.copy(line, text.size());
    line[text.size()] = '\n';
    w.Write(std::string_view(line, text.size() + 1));
    return;
  }
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, NotFoundText, 404); }

}  // namespace tolvane::http
