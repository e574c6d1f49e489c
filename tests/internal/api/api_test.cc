// The binding layer: which queries reach an operation and with what id,
// which ones end in the error hook and with which error kind, the middleware
// order, and that the routes and the parameter are the ones openapi.yaml
// describes.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/api.gen.h"
#include "internal/http/plain_error.h"
#include "internal/log/logger.h"
#include "service/server.h"
#include "tests/support/response_recorder.h"
#include "tests/support/source_file.h"
#include "tests/support/yaml.h"

namespace tolvane {
namespace {

using testing::MakeTestRequest;
using testing::ResponseRecorder;
using testing::StringReader;

// Records which operation ran with which id and answers 299 so that tests can
// tell its answer from the layer's.
class FakeServer : public api::ServerInterface {
 public:
  struct Call {
    std::string operation;  // the operationId
    std::string id;
  };

  void GetArtifact(http::ResponseWriter& w, http::Request&, api::GetArtifactParams params) override {
    answer(w, "getArtifact", params.Id);
  }
  void UploadArtifact(http::ResponseWriter& w, http::Request&, api::UploadArtifactParams params) override {
    answer(w, "uploadArtifact", params.Id);
  }

  std::vector<Call> calls;
  std::vector<std::string>* trace = nullptr;

 private:
  void answer(http::ResponseWriter& w, const std::string& op, const std::string& id) {
    calls.push_back({op, id});
    if (trace) trace->push_back("op");
    w.WriteHeader(299);
    w.Write(op + " " + id);
  }
};

// A ServeMux that keeps what was registered, in order.
class RecordingMux : public api::ServeMux {
 public:
  void HandleFunc(std::string_view pattern, http::Handler handler) override {
    patterns.emplace_back(pattern);
    handlers.push_back(std::move(handler));
  }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    ++served;
    handlers.at(0)(w, r);
  }

  std::vector<std::string> patterns;
  std::vector<http::Handler> handlers;
  int served = 0;
};

enum class Outcome { Called, Required, InvalidFormat };

struct BindingCase {
  std::string name;
  std::optional<std::string> query;  // nullopt: no "?" at all
  Outcome outcome;
  std::string id;  // for Called
};

std::string manyPieces(int pieces) {
  std::string q = "id=abc";
  for (int i = 1; i < pieces; ++i) q += "&x";
  return q;
}

const std::string requiredText = "Query argument id is required, but not found";
const std::string multipleText = "multiple values for single value parameter 'id'";
const std::string invalidText = "Invalid format for parameter id: " + multipleText;

const std::vector<BindingCase>& bindingCases() {
  static const std::vector<BindingCase> cases = {
      {"plain", "id=abc", Outcome::Called, "abc"},
      {"empty value", "id=", Outcome::Called, ""},
      {"no equals sign", "id", Outcome::Called, ""},
      {"no query", std::nullopt, Outcome::Required, ""},
      {"empty query", "", Outcome::Required, ""},
      {"name differs in case", "ID=abc", Outcome::Required, ""},
      {"bad escape", "id=%zz", Outcome::Required, ""},
      {"semicolon in piece", "id=a;b", Outcome::Required, ""},
      {"semicolon before id", "x=1;id=a", Outcome::Required, ""},
      {"two values", "id=a&id=b", Outcome::InvalidFormat, ""},
      {"second value empty", "id=a&id=", Outcome::InvalidFormat, ""},
      {"escaped name", "%69d=abc", Outcome::Called, "abc"},
      {"plus and escaped plus", "id=a%2Bb+c", Outcome::Called, "a+b c"},
      {"other parameters around", "x=1&&id=abc&y", Outcome::Called, "abc"},
      {"10000 pieces", manyPieces(10000), Outcome::Called, "abc"},
      {"10001 pieces", manyPieces(10001), Outcome::Required, ""},
  };
  return cases;
}

struct Route {
  std::string method;
  std::string operation;
};
const Route documentedRoutes[] = {{"GET", "getArtifact"}, {"POST", "uploadArtifact"}};

http::Request requestFor(const std::string& method, const BindingCase& c, io::Reader* body = nullptr) {
  std::string target = "/artifact";
  if (c.query) target += "?" + *c.query;
  return MakeTestRequest(method, target, body);
}

TEST(ApiBindingTest, DefaultHookAnswersEveryQuery) {
  // The default hook answers without logging.
  std::vector<std::string> lines;
  log::Logger logger([&lines](std::string_view line) { lines.emplace_back(line); });
  log::SetDefault(&logger);
  for (const Route& route : documentedRoutes) {
    for (const BindingCase& c : bindingCases()) {
      SCOPED_TRACE(route.method + " " + c.name);
      FakeServer server;
      http::Handler handler = api::HandlerWithOptions(server, api::BindingOptions{});
      ResponseRecorder w;
      http::Request r = requestFor(route.method, c);
      handler(w, r);

      switch (c.outcome) {
        case Outcome::Called:
          ASSERT_EQ(server.calls.size(), 1u);
          EXPECT_EQ(server.calls[0].operation, route.operation);
          EXPECT_EQ(server.calls[0].id, c.id);
          EXPECT_EQ(w.status(), 299);
          break;
        case Outcome::Required:
        case Outcome::InvalidFormat:
          EXPECT_TRUE(server.calls.empty());
          EXPECT_EQ(w.status(), 400);
          EXPECT_EQ(w.body, (c.outcome == Outcome::Required ? requiredText : invalidText) + "\n");
          EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
          break;
      }
    }
  }
  log::SetDefault(nullptr);
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(ApiBindingTest, HookReceivesErrorKindAndWritesTheWholeAnswer) {
  for (const Route& route : documentedRoutes) {
    for (const BindingCase& c : bindingCases()) {
      if (c.outcome == Outcome::Called) continue;
      SCOPED_TRACE(route.method + " " + c.name);
      FakeServer server;
      std::vector<Error> seen;
      api::BindingOptions options;
      options.ErrorHandler = [&seen](http::ResponseWriter& w, http::Request&, const Error& err) {
        seen.push_back(err);
        http::PlainError(w, "hook", 418);
      };
      http::Handler handler = api::HandlerWithOptions(server, options);
      ResponseRecorder w;
      http::Request r = requestFor(route.method, c);
      handler(w, r);

      EXPECT_TRUE(server.calls.empty());
      EXPECT_EQ(w.status(), 418);
      EXPECT_EQ(w.body, "hook\n");
      ASSERT_EQ(seen.size(), 1u);
      const Error& err = seen[0];
      if (c.outcome == Outcome::Required) {
        const auto* required = As<api::RequiredParamError>(err);
        ASSERT_NE(required, nullptr) << err.Text();
        EXPECT_EQ(required->ParamName, "id");
        EXPECT_EQ(err.Text(), requiredText);
        // The binder's own failure is dropped, not wrapped.
        EXPECT_FALSE(err.Unwrap());
        EXPECT_EQ(As<api::InvalidParamFormatError>(err), nullptr);
      } else {
        const auto* invalid = As<api::InvalidParamFormatError>(err);
        ASSERT_NE(invalid, nullptr) << err.Text();
        EXPECT_EQ(invalid->ParamName, "id");
        EXPECT_EQ(invalid->Err.Text(), multipleText);
        EXPECT_EQ(err.Unwrap(), invalid->Err);
        EXPECT_EQ(err.Text(), invalidText);
        EXPECT_EQ(As<api::RequiredParamError>(err), nullptr);
      }
    }
  }
}

TEST(ApiBindingTest, InvalidFormatErrorExposesItsCauseToChainSearch) {
  Error cause = MakeErrno(EINVAL);
  Error err(std::make_shared<api::InvalidParamFormatError>("id", cause));
  EXPECT_EQ(err.Text(), "Invalid format for parameter id: " + cause.Text());
  EXPECT_TRUE(Is(err, cause));
  EXPECT_NE(As<ErrnoError>(err), nullptr);
  EXPECT_EQ(ErrnoOf(err), EINVAL);
}

TEST(ApiBindingTest, UploadWithoutIdIsAnsweredWithoutReadingTheBody) {
  FakeServer server;
  http::Handler handler = api::HandlerWithOptions(server, api::BindingOptions{});
  StringReader body("payload that must stay unread");
  ResponseRecorder w;
  http::Request r = MakeTestRequest("POST", "/artifact?x=1", &body);
  handler(w, r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(body.consumed(), 0u);
  EXPECT_TRUE(server.calls.empty());
}

// Middlewares that note their name when they see the request.
api::MiddlewareFunc tracing(std::string name, std::vector<std::string>& trace, int& applied) {
  return [name, &trace, &applied](http::Handler next) {
    ++applied;
    return [name, &trace, next](http::ResponseWriter& w, http::Request& r) {
      trace.push_back(name);
      next(w, r);
    };
  };
}

TEST(ApiMiddlewareTest, LastMiddlewareIsOutermostAndChainIsBuiltPerRequest) {
  std::vector<std::string> trace;
  int applied = 0;
  FakeServer server;
  server.trace = &trace;
  api::BindingOptions options;
  options.Middlewares = {tracing("A", trace, applied), tracing("B", trace, applied)};
  http::Handler handler = api::HandlerWithOptions(server, options);

  for (const Route& route : documentedRoutes) {
    SCOPED_TRACE(route.method);
    trace.clear();
    applied = 0;
    ResponseRecorder w;
    http::Request r = MakeTestRequest(route.method, "/artifact?id=abc");
    handler(w, r);
    EXPECT_EQ(trace, (std::vector<std::string>{"B", "A", "op"}));
    EXPECT_EQ(applied, 2);
    EXPECT_EQ(w.status(), 299);

    ResponseRecorder again;
    http::Request r2 = MakeTestRequest(route.method, "/artifact?id=abc");
    handler(again, r2);
    EXPECT_EQ(applied, 4);
  }
}

TEST(ApiMiddlewareTest, BindingFailureRunsNoMiddleware) {
  std::vector<std::string> trace;
  int applied = 0;
  FakeServer server;
  server.trace = &trace;
  api::BindingOptions options;
  options.Middlewares = {tracing("A", trace, applied), tracing("B", trace, applied)};
  http::Handler handler = api::HandlerWithOptions(server, options);
  for (const char* query : {"", "?id=a&id=b"}) {
    SCOPED_TRACE(query);
    ResponseRecorder w;
    http::Request r = MakeTestRequest("GET", std::string("/artifact") + query);
    handler(w, r);
    EXPECT_EQ(w.status(), 400);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(applied, 0);
  }
}

TEST(ApiRoutesTest, RegistersGetThenPostUnderBasePathOnTheGivenRouter) {
  for (const std::string base : {"", "/v1"}) {
    SCOPED_TRACE(base);
    FakeServer server;
    RecordingMux mux;
    api::BindingOptions options;
    options.BasePath = base;
    options.Router = &mux;
    http::Handler handler = api::HandlerWithOptions(server, options);
    EXPECT_EQ(mux.patterns, (std::vector<std::string>{"GET " + base + "/artifact", "POST " + base + "/artifact"}));

    // The returned handler is the given router itself.
    ResponseRecorder w;
    http::Request r = MakeTestRequest("GET", base + "/artifact?id=x");
    handler(w, r);
    EXPECT_EQ(mux.served, 1);
  }
}

TEST(ApiRoutesTest, RouterMadeWhenAbsentAnswersOnlyTheTwoRoutes) {
  FakeServer server;
  http::Handler handler = api::HandlerWithOptions(server, api::BindingOptions{});
  struct Case {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/artifact?id=a", 299},
      {"HEAD", "/artifact?id=a", 299},
      {"POST", "/artifact?id=a", 299},
      {"PUT", "/artifact?id=a", 405},
      {"GET", "/other?id=a", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder w;
    http::Request r = MakeTestRequest(c.method, c.target);
    handler(w, r);
    EXPECT_EQ(w.status(), c.status);
  }
}

TEST(ApiRoutesTest, RouterMuxRegistersOnTheServiceRouter) {
  FakeServer server;
  http::Router router;
  std::unique_ptr<api::ServeMux> mux = api::NewRouterMux(router);
  api::BindingOptions options;
  options.Router = mux.get();
  api::HandlerWithOptions(server, options);

  ResponseRecorder w;
  http::Request r = MakeTestRequest("POST", "/artifact?id=z");
  router.ServeHTTP(w, r);
  ASSERT_EQ(server.calls.size(), 1u);
  EXPECT_EQ(server.calls[0].operation, "uploadArtifact");
  EXPECT_EQ(server.calls[0].id, "z");
}

class ApiDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = testing::ReadSourceFile("openapi.yaml");
    ASSERT_FALSE(text.empty()) << "openapi.yaml is missing or empty";
    doc = testing::FlattenYAML(testing::ParseYAML(text));
  }

  // The parameter at prefix, following a local $ref.
  std::map<std::string, std::string> parameter(const std::string& prefix) const {
    std::string base = prefix;
    if (auto ref = doc.find(prefix + ".$ref"); ref != doc.end()) {
      std::string target = ref->second;
      EXPECT_EQ(target.rfind("#/", 0), 0u) << target;
      base.clear();
      for (char ch : target.substr(2)) base += ch == '/' ? '.' : ch;
    }
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : doc) {
      if (key.rfind(base + ".", 0) == 0) fields[key.substr(base.size() + 1)] = value;
    }
    return fields;
  }

  std::map<std::string, std::string> doc;
};

TEST_F(ApiDocumentTest, RoutesOperationsAndParameterAreTheDocuments) {
  // "METHOD path" -> operationId, and the query parameter of each operation.
  std::map<std::string, std::string> operations;
  std::map<std::string, std::string> parameterNames;
  for (const auto& [key, value] : doc) {
    const std::string prefix = "paths.";
    const std::string suffix = ".operationId";
    if (key.rfind(prefix, 0) != 0 || key.size() < suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string pathAndMethod = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    size_t dot = pathAndMethod.rfind('.');
    std::string path = pathAndMethod.substr(0, dot);
    std::string method = pathAndMethod.substr(dot + 1);
    for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string pattern = method + " " + path;
    operations[pattern] = value;

    const std::string params = prefix + pathAndMethod + ".parameters";
    EXPECT_EQ(doc.count(params + ".1"), 0u) << pattern << " has more than one parameter";
    std::map<std::string, std::string> p = parameter(params + ".0");
    EXPECT_EQ(p["in"], "query") << pattern;
    EXPECT_EQ(p["required"], "true") << pattern;
    EXPECT_EQ(p["schema.type"], "string") << pattern;
    EXPECT_EQ(p["schema.pattern"], ArtifactIDPattern) << pattern;
    parameterNames[pattern] = p["name"];
  }
  ASSERT_FALSE(operations.empty());

  FakeServer server;
  RecordingMux mux;
  api::BindingOptions options;
  options.Router = &mux;
  api::HandlerWithOptions(server, options);

  std::vector<std::string> documented;
  for (const auto& [pattern, op] : operations) documented.push_back(pattern);
  std::vector<std::string> registered = mux.patterns;
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, documented);

  // Each route runs the operation the document names, binding its parameter.
  for (size_t i = 0; i < mux.patterns.size(); ++i) {
    const std::string& pattern = mux.patterns[i];
    SCOPED_TRACE(pattern);
    std::string method = pattern.substr(0, pattern.find(' '));
    std::string path = pattern.substr(pattern.find(' ') + 1);
    server.calls.clear();
    ResponseRecorder w;
    http::Request r = MakeTestRequest(method, path + "?" + parameterNames[pattern] + "=bound");
    mux.handlers[i](w, r);
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].operation, operations[pattern]);
    EXPECT_EQ(server.calls[0].id, "bound");
  }
}

}  // namespace
}  // namespace tolvane
