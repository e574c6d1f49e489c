#include "internal/curl/library.h"

#include <dlfcn.h>

#include <string>

namespace tolvane::curl {
namespace {

// The soname of Debian's libcurl4 (the OpenSSL flavour).
constexpr const char* curlSoname = "libcurl.so.4";

CurlApi api;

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
  std::string missing;
  bool ok = resolve(lib, "curl_global_init", api.globalInit, missing) &&
            resolve(lib, "curl_easy_init", api.easyInit, missing) &&
            resolve(lib, "curl_easy_setopt", api.easySetopt, missing) &&
            resolve(lib, "curl_easy_perform", api.easyPerform, missing) &&
            resolve(lib, "curl_easy_getinfo", api.easyGetinfo, missing) &&
            resolve(lib, "curl_easy_pause", api.easyPause, missing) &&
            resolve(lib, "curl_easy_reset", api.easyReset, missing) &&
            resolve(lib, "curl_easy_cleanup", api.easyCleanup, missing) &&
            resolve(lib, "curl_easy_strerror", api.easyStrerror, missing) &&
            resolve(lib, "curl_getdate", api.getdate, missing) &&
            resolve(lib, "curl_slist_append", api.slistAppend, missing) &&
            resolve(lib, "curl_slist_free_all", api.slistFreeAll, missing) &&
            resolve(lib, "curl_multi_init", api.multiInit, missing) &&
            resolve(lib, "curl_multi_add_handle", api.multiAddHandle, missing) &&
            resolve(lib, "curl_multi_remove_handle", api.multiRemoveHandle, missing) &&
            resolve(lib, "curl_multi_perform", api.multiPerform, missing) &&
            resolve(lib, "curl_multi_poll", api.multiPoll, missing) &&
            resolve(lib, "curl_multi_info_read", api.multiInfoRead, missing) &&
            resolve(lib, "curl_multi_cleanup", api.multiCleanup, missing);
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

const CurlApi& Curl() { return api; }

}  // namespace tolvane::curl
