#include "internal/client/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace tolvane::client {
namespace {

// The soname of Debian's libcurl4 (the OpenSSL flavour).
constexpr const char* curlSoname = "libcurl.so.4";

template <class F>
bool resolve(void* lib, const char* name, F& into, std::string& missing) {
  into = reinterpret_cast<F>(dlsym(lib, name));
  if (into == nullptr) missing = name;
  return into != nullptr;
}

Result<const CurlApi*> open() {
  void* lib = dlopen(curlSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return {nullptr, NewError(std::string("cannot load ") + curlSoname + " (install libcurl4): " +
                              (why ? why : "unknown reason"))};
  }
  static CurlApi api;
  std::string missing;
  bool ok = resolve(lib, "curl_global_init", api.globalInit, missing) &&
            resolve(lib, "curl_easy_init", api.easyInit, missing) &&
            resolve(lib, "curl_easy_setopt", api.easySetopt, missing) &&
            resolve(lib, "curl_easy_perform", api.easyPerform, missing) &&
            resolve(lib, "curl_easy_getinfo", api.easyGetinfo, missing) &&
            resolve(lib, "curl_easy_cleanup", api.easyCleanup, missing) &&
            resolve(lib, "curl_easy_strerror", api.easyStrerror, missing) &&
            resolve(lib, "curl_slist_append", api.slistAppend, missing) &&
            resolve(lib, "curl_slist_free_all", api.slistFreeAll, missing);
  if (!ok) return {nullptr, NewError(std::string(curlSoname) + " lacks " + missing)};
  if (CURLcode code = api.globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return {nullptr, NewError("libcurl failed to initialise: " + std::string(api.easyStrerror(code)))};
  }
  return {&api, Error()};
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  static const Result<const CurlApi*> loaded = open();
  return loaded;
}

}  // namespace tolvane::client
