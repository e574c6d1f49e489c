#include "internal/s3/easy_pool.h"

#include "internal/curl/library.h"

namespace tolvane::s3 {

using curl::Curl;
using curl::LoadCurl;

EasyHandle::~EasyHandle() {
  if (multi) Curl().multiCleanup(multi);
  if (easy) Curl().easyCleanup(easy);
}

EasyPool::~EasyPool() {
  sync::MutexLock lock(mu);
  for (EasyHandle* h : idle) delete h;
}

EasyHandle* EasyPool::Take() {
  if (!LoadCurl().value) return nullptr;
  {
    sync::MutexLock lock(mu);
    if (!idle.empty()) {
      EasyHandle* h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  auto* h = new EasyHandle();
  h->easy = Curl().easyInit();
  if (!h->easy) {
    delete h;
    return nullptr;
  }
  return h;
}

void EasyPool::Give(EasyHandle* handle) {
  // Every option back to its default; the connection cache stays.
  Curl().easyReset(handle->easy);
  sync::MutexLock lock(mu);
  idle.push_back(handle);
}

}  // namespace tolvane::s3
