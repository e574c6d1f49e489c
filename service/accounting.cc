// UploadBudget and StoreAccounting over one quota::Ledger.
#include "service/accounting.h"

#include <algorithm>

namespace tolvane {

const Error ErrUploadRefused = NewError("upload refused: over the limit");

UploadBudget::UploadBudget(const UploadLimits& limits, int64_t contentLength)
    : limits(limits), contentLength(contentLength) {}

UploadBudget::~UploadBudget() {
  if (limits.store) limits.store->Release(reserved);
}

Refusal UploadBudget::Admit() {
  if (contentLength < 0) return Refusal::None;
  if (limits.maxArtifactBytes > 0 && contentLength > limits.maxArtifactBytes) return refusal = Refusal::TooLarge;
  if (limits.store) {
    if (!limits.store->Reserve(contentLength)) return refusal = Refusal::StoreFull;
    reserved = contentLength;
  }
  return Refusal::None;
}

io::Reader& UploadBudget::Body(io::Reader& body) {
  wrapped.body = &body;
  return wrapped;
}

int64_t UploadBudget::LimitBytes() const {
  if (refusal == Refusal::TooLarge) return limits.maxArtifactBytes;
  return limits.store ? limits.store->Limit() : 0;
}

void UploadBudget::Stored(int64_t count) {
  // The store holds count bytes now; a declared length always equals it,
  // so nothing is left over unless the body ended short of what was held.
  if (limits.store) limits.store->Release(reserved - std::min(reserved, count));
  reserved = 0;
}

io::ReadResult UploadBudget::reader::Read(char* buf, size_t len) {
  UploadBudget& b = budget;
  if (b.refusal != Refusal::None) return {0, ErrUploadRefused};
  const bool chunked = b.contentLength < 0;
  // A chunked body is read no further than one byte past the artifact
  // limit, which is enough to know it passes.
  if (chunked && b.limits.maxArtifactBytes > 0) {
    int64_t room = b.limits.maxArtifactBytes - b.received + 1;
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), std::max<int64_t>(room, 1)));
  }
  io::ReadResult r = body->Read(buf, len);
  if (r.value == 0) return r;
  const auto n = static_cast<int64_t>(r.value);
  b.received += n;
  if (b.limits.received) b.limits.received->Add(static_cast<uint64_t>(n));
  if (!chunked) return r;
  if (b.limits.maxArtifactBytes > 0 && b.received > b.limits.maxArtifactBytes) {
    b.refusal = Refusal::TooLarge;
    return {0, ErrUploadRefused};
  }
  if (b.limits.store) {
    if (!b.limits.store->Reserve(n)) {
      b.refusal = Refusal::StoreFull;
      return {0, ErrUploadRefused};
    }
    b.reserved += n;
  }
  return r;
}

void StoreAccounting::Stored(int64_t, int64_t replaced) noexcept {
  if (replaced < 0) {
    if (artifacts) artifacts->Add();
  } else if (bytes) {
    bytes->Release(replaced);
  }
}

bool StoreAccounting::Kept(int64_t size) noexcept { return bytes == nullptr || bytes->Reserve(size); }

void StoreAccounting::Expired(int64_t size) noexcept {
  if (bytes) bytes->Release(size);
  if (artifacts) artifacts->Sub();
  if (expired) expired->Add();
}

}  // namespace tolvane
