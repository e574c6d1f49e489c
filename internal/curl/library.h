// libcurl, opened when a transfer first needs it rather than linked into
// the executable: a service that never pushes, pulls or talks to an object
// store never loads it, so the executable's dependencies, its package and
// its container image stay those of the service alone. The functions are
// those of libcurl.so.4 with the declarations of curl.h.
#pragma once

#include <curl/curl.h>

#include "internal/errors/result.h"

namespace tolvane::curl {

struct CurlApi {
  decltype(&curl_global_init) globalInit;
  decltype(&curl_easy_init) easyInit;
  decltype(&curl_easy_setopt) easySetopt;
  decltype(&curl_easy_perform) easyPerform;
  decltype(&curl_easy_getinfo) easyGetinfo;
  decltype(&curl_easy_pause) easyPause;
  decltype(&curl_easy_reset) easyReset;
  decltype(&curl_easy_cleanup) easyCleanup;
  decltype(&curl_easy_strerror) easyStrerror;
  decltype(&curl_getdate) getdate;
  decltype(&curl_slist_append) slistAppend;
  decltype(&curl_slist_free_all) slistFreeAll;
  decltype(&curl_multi_init) multiInit;
  decltype(&curl_multi_add_handle) multiAddHandle;
  decltype(&curl_multi_remove_handle) multiRemoveHandle;
  decltype(&curl_multi_perform) multiPerform;
  decltype(&curl_multi_poll) multiPoll;
  decltype(&curl_multi_info_read) multiInfoRead;
  decltype(&curl_multi_cleanup) multiCleanup;
};

// Opens libcurl and initialises it once; the same answer on every later
// call, from any thread. An error names what was missing.
Result<const CurlApi*> LoadCurl();

// The table; only after LoadCurl succeeded.
const CurlApi& Curl();

}  // namespace tolvane::curl
