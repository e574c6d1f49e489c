#include "internal/s3/easy_pool.h"

#include <mutex>

namespace tolvane::s3 {

EasyHandle::~EasyHandle() {
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
}

EasyPool::~EasyPool() {
  sync::MutexLock lock(mu);
  for (EasyHandle* h : idle) delete h;
}

EasyHandle* EasyPool::Take() {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    sync::MutexLock lock(mu);
    if (!idle.empty()) {
      EasyHandle* h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  auto* h = new EasyHandle();
  h->easy = curl_easy_init();
  if (!h->easy) {
    delete h;
    return nullptr;
  }
  return h;
}

void EasyPool::Give(EasyHandle* handle) {
  // Every option back to its default; the connection cache stays.
  curl_easy_reset(handle->easy);
  sync::MutexLock lock(mu);
  idle.push_back(handle);
}

}  // namespace tolvane::s3
