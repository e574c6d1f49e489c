// The binding layer between the router and the two artifact operations,
// mirroring openapi.yaml one to one: GET and POST on "/artifact", each with
// the one required query parameter "id". Everything HandlerWithOptions builds
// is read-only afterwards and safe for concurrent use; hooks and middlewares
// given to it must be safe to call from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"

namespace tolvane::api {

// Parameters of operation getArtifact; wire name of Id is "id".
struct GetArtifactParams {
  std::string Id;
};

// Parameters of operation uploadArtifact; wire name of Id is "id".
struct UploadArtifactParams {
  std::string Id;
};

// The operations the layer calls. Each writes its whole response itself.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  // GET /artifact
  virtual void GetArtifact(http::ResponseWriter& w, http::Request& r, GetArtifactParams params) = 0;
  // POST /artifact
  virtual void UploadArtifact(http::ResponseWriter& w, http::Request& r, UploadArtifactParams params) = 0;
};

// Wraps a handler in another one.
using MiddlewareFunc = std::function<http::Handler(http::Handler)>;

// Answers a request whose parameters failed to bind; writes the whole
// response.
using ErrorHook = std::function<void(http::ResponseWriter&, http::Request&, const Error&)>;

// What the layer needs of a router.
class ServeMux {
 public:
  virtual ~ServeMux() = default;
  // pattern is a method name, one space and a path.
  virtual void HandleFunc(std::string_view pattern, http::Handler handler) = 0;
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

// A ServeMux over the service's router, which must outlive it.
std::unique_ptr<ServeMux> NewRouterMux(http::Router& router);

// A required parameter was absent.
class RequiredParamError : public ErrorValue {
 public:
  explicit RequiredParamError(std::string paramName) : ParamName(std::move(paramName)) {}
  std::string Text() const override;

  std::string ParamName;
};

// A parameter was present but could not be bound; Err says why.
class InvalidParamFormatError : public ErrorValue {
 public:
  InvalidParamFormatError(std::string paramName, Error err)
      : ParamName(std::move(paramName)), Err(std::move(err)) {}
  std::string Text() const override;
  Error Unwrap() const override { return Err; }

  std::string ParamName;
  Error Err;
};

// The two route handlers: bind "id", then run the middlewares around the
// operation, or hand the binding failure to ErrorHandlerFunc.
struct ServerInterfaceWrapper {
  ServerInterface* Handler = nullptr;  // not owned
  std::vector<MiddlewareFunc> HandlerMiddlewares;
  ErrorHook ErrorHandlerFunc;

  void GetArtifact(http::ResponseWriter& w, http::Request& r) const;
  void UploadArtifact(http::ResponseWriter& w, http::Request& r) const;
};

struct BindingOptions {
  std::string BasePath;                     // put before "/artifact"; empty for none
  ServeMux* Router = nullptr;               // not owned; null: a new router is made
  std::vector<MiddlewareFunc> Middlewares;  // the last one sees a request first
  ErrorHook ErrorHandler;                   // empty: answer 400 with the error's text
};

// Registers "GET <BasePath>/artifact" and then "POST <BasePath>/artifact" on
// the router and returns a handler that dispatches through that router. si,
// and a given Router, must outlive the routes; a router made here lives as
// long as the returned handler.
http::Handler HandlerWithOptions(ServerInterface& si, BindingOptions options);

}  // namespace tolvane::api
