// Route registration, parameter binding and the middleware chain of the
// binding layer. Nothing here is mutated after HandlerWithOptions returns, so
// the route handlers run concurrently without locks.
#include "internal/api/api.gen.h"

#include <utility>

#include "internal/http/plain_error.h"
#include "internal/http/query.h"

namespace tolvane::api {
namespace {

// The binder's own failure for an absent value; the wrapper turns it into a
// RequiredParamError and drops it.
const Error errRequiredParam = NewError("query parameter is required");

// Binds a required, single-valued text query parameter (form style,
// exploded). An empty value is a value.
Error bindQueryParameter(const std::string& name, std::string_view rawQuery, std::string& dest) {
  size_t count = http::FindQueryValues(rawQuery, name, dest);
  if (count == 0) return errRequiredParam;
  if (count > 1) return NewError("multiple values for single value parameter '" + name + "'");
  return Error();
}

void defaultErrorHook(http::ResponseWriter& w, http::Request&, const Error& err) {
  http::PlainError(w, err.Text(), 400);
}

// The steps both route handlers share; Params is the operation's record and
// call invokes the operation with it.
template <class Params, class Call>
void serveOperation(const ServerInterfaceWrapper& wrapper, http::ResponseWriter& w, http::Request& r,
                    Call call) {
  Params params;
  if (Error err = bindQueryParameter("id", r.url.rawQuery, params.Id)) {
    Error e = Is(err, errRequiredParam)
                  ? Error(std::make_shared<RequiredParamError>("id"))
                  : Error(std::make_shared<InvalidParamFormatError>("id", std::move(err)));
    wrapper.ErrorHandlerFunc(w, r, e);
    return;
  }

  ServerInterface* si = wrapper.Handler;
  // Without middlewares there is no chain to build.
  if (wrapper.HandlerMiddlewares.empty()) {
    call(*si, w, r, params);
    return;
  }
  http::Handler chain = [si, call, params = std::move(params)](http::ResponseWriter& w, http::Request& r) {
    call(*si, w, r, params);
  };
  // Built per request: each middleware is applied once for every request.
  for (const MiddlewareFunc& middleware : wrapper.HandlerMiddlewares) chain = middleware(std::move(chain));
  chain(w, r);
}

class routerMux : public ServeMux {
 public:
  explicit routerMux(http::Router& router) : router(router) {}
  void HandleFunc(std::string_view pattern, http::Handler handler) override {
    router.HandleFunc(pattern, std::move(handler));
  }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { router.ServeHTTP(w, r); }

 private:
  http::Router& router;
};

// A router made by HandlerWithOptions together with its adapter, kept alive
// by the handler it returns.
struct ownedRouter {
  http::Router router;
  routerMux mux{router};
};

}  // namespace

std::unique_ptr<ServeMux> NewRouterMux(http::Router& router) { return std::make_unique<routerMux>(router); }

std::string RequiredParamError::Text() const {
  return "Query argument " + ParamName + " is required, but not found";
}

std::string InvalidParamFormatError::Text() const {
  return "Invalid format for parameter " + ParamName + ": " + Err.Text();
}

void ServerInterfaceWrapper::GetArtifact(http::ResponseWriter& w, http::Request& r) const {
  serveOperation<GetArtifactParams>(
      *this, w, r, [](ServerInterface& si, http::ResponseWriter& w, http::Request& r, const GetArtifactParams& p) {
        si.GetArtifact(w, r, p);
      });
}

void ServerInterfaceWrapper::UploadArtifact(http::ResponseWriter& w, http::Request& r) const {
  serveOperation<UploadArtifactParams>(
      *this, w, r,
      [](ServerInterface& si, http::ResponseWriter& w, http::Request& r, const UploadArtifactParams& p) {
        si.UploadArtifact(w, r, p);
      });
}

http::Handler HandlerWithOptions(ServerInterface& si, BindingOptions options) {
  std::shared_ptr<ownedRouter> owned;
  ServeMux* mux = options.Router;
  if (mux == nullptr) {
    owned = std::make_shared<ownedRouter>();
    mux = &owned->mux;
  }

  auto wrapper = std::make_shared<ServerInterfaceWrapper>();
  wrapper->Handler = &si;
  wrapper->HandlerMiddlewares = std::move(options.Middlewares);
  wrapper->ErrorHandlerFunc = options.ErrorHandler ? std::move(options.ErrorHandler) : ErrorHook(defaultErrorHook);

  // Each route holds the wrapper, so it lives as long as the router does.
  mux->HandleFunc("GET " + options.BasePath + "/artifact",
                  [wrapper](http::ResponseWriter& w, http::Request& r) { wrapper->GetArtifact(w, r); });
  mux->HandleFunc("POST " + options.BasePath + "/artifact",
                  [wrapper](http::ResponseWriter& w, http::Request& r) { wrapper->UploadArtifact(w, r); });

  return [mux, owned](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
}

}  // namespace tolvane::api
