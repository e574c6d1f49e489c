// libcurl, opened when a transfer first needs it rather than linked into
// the executable: the service itself never loads it, so its dependencies,
// package and container image stay those of the service alone. The
// functions are those of libcurl.so.4 with the declarations of curl.h.
// Load once, before any thread starts; the table is then read-only.
#pragma once

#include <curl/curl.h>

#include "internal/errors/result.h"

namespace tolvane::client {

struct CurlApi {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
};

// Opens libcurl and initialises it; the same table on every later call.
// An error names what was missing.
Result<const CurlApi*> LoadCurl();

}  // namespace tolvane::client
