// A method-and-path request router. Patterns are "METHOD /path"; a path
// ending in "/" covers itself and everything below it, any other path only
// itself; a GET pattern also answers HEAD. Requests that no pattern serves
// get the router's own answers (400 for "*", redirects to the cleaned path
// or the "/"-ended path, 405 with Allow, 404).
// Register every pattern before serving; dispatch is then safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/response_writer.h"

namespace tolvane::http {

class Router {
 public:
  // Registers handler under pattern, "METHOD /path" (one space). A malformed
  // or repeated pattern is a programming error: the process aborts.
  void HandleFunc(std::string_view pattern, Handler handler);
  // Dispatches one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string pattern;                // as registered, the request's pattern when chosen
    std::string method;
    std::string path;                   // as registered
    std::vector<std::string> segments;  // path split at "/", without a final empty one
    bool prefix;                        // path ends in "/"
    Handler handler;
  };
  // The most specific route of method covering the request path given as
  // decoded segments; a HEAD request falls back to the GET routes.
  const Route* match(std::string_view method, const std::vector<std::string>& segments) const;
  std::vector<Route> routes;
};

// Lexically cleans an escaped URL path as the router does: adds a missing
// leading "/", collapses repeated "/", resolves "." and ".." (never above the
// root) and keeps a trailing "/" exactly when path ends in "/" ("/a/b/" stays,
// "/a/b/.." becomes "/a"). Escapes are left alone: "%2E%2E" is no "..".
std::string CleanURLPath(std::string_view path);

// Answers with a 307 redirect to target as the router does (Location with
// bytes outside printable ASCII percent-escaped; an HTML link body for GET).
void Redirect(ResponseWriter& w, const Request& r, std::string_view target);

}  // namespace tolvane::http
