// libcurl handles kept for reuse, so that each keeps its connection to the
// store alive between requests. Safe for concurrent use; a handle taken
// belongs to one thread until it is given back.
#pragma once

#include <curl/curl.h>

#include <vector>

#include "internal/sync/mutex.h"

namespace tolvane::s3 {

struct EasyHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // made on first use, for a transfer read as a stream
  ~EasyHandle();
};

class EasyPool {
 public:
  ~EasyPool();
  // A handle with every option at its default, its connections kept; null
  // when libcurl cannot make one.
  EasyHandle* Take();
  // Takes the handle back for the next Take.
  void Give(EasyHandle* handle);

 private:
  sync::Mutex mu;
  std::vector<EasyHandle*> idle GUARDED_BY(mu);
};

}  // namespace tolvane::s3
