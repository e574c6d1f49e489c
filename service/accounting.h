// The bytes counted against the store limit: what is or may be on disk.
// An upload reserves its announced Content-Length when it is admitted, or
// a chunked body's bytes as they arrive; a stored artifact's bytes stay
// reserved until a later upload replaces it or it expires; a failed or
// refused upload gives its bytes back. All of it is one lock-free ledger,
// so concurrent uploads together never pass the limit.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/errors/error.h"
#include "internal/io/reader.h"
#include "internal/metrics/counter.h"
#include "internal/quota/ledger.h"
#include "service/store.h"

namespace tolvane {

struct UploadLimits {
  int64_t maxArtifactBytes = 0;    // 0: no limit on one upload
  quota::Ledger* store = nullptr;  // null: store bytes are not counted
  metrics::Counter* received = nullptr;  // body bytes read from clients; null: not counted
};

// Why an upload was refused; None while it fits.
enum class Refusal { None, TooLarge, StoreFull };

// What the body stream reports once its upload passed a limit.
extern const Error ErrUploadRefused;

// One upload's claim on the limits. Not safe for concurrent use: it
// belongs to the upload's thread. Unless Stored is called, its bytes go
// back when it is destroyed.
class UploadBudget {
 public:
  // contentLength: the declared body length, -1 when chunked.
  UploadBudget(const UploadLimits& limits, int64_t contentLength);
  ~UploadBudget();
  UploadBudget(const UploadBudget&) = delete;
  UploadBudget& operator=(const UploadBudget&) = delete;

  // The checks before the body is read: a declared length over the
  // artifact limit, then one that does not fit beside what the store
  // holds (reserved here when it fits). A chunked body is checked as it
  // arrives.
  Refusal Admit();

  // body, as Put reads it: counts the bytes received; a chunked body that
  // passes a limit fails with ErrUploadRefused before the bytes that would
  // pass it reach the store.
  io::Reader& Body(io::Reader& body);

  // Why the upload was refused: at admission or while reading.
  Refusal refused() const { return refusal; }
  // The artifact limit that refused it, or the store limit.
  int64_t LimitBytes() const;

  // Put stored count bytes: they are the store's from now on, released
  // when the artifact is replaced or expires (StoreAccounting).
  void Stored(int64_t count);

 private:
  class reader : public io::Reader {
   public:
    explicit reader(UploadBudget& budget) : budget(budget) {}
    io::ReadResult Read(char* buf, size_t len) override;
    std::optional<uint64_t> Remaining() const override { return body->Remaining(); }
    io::Reader* body = nullptr;

   private:
    UploadBudget& budget;
  };

  const UploadLimits limits;
  const int64_t contentLength;
  int64_t reserved = 0;  // bytes this upload holds on limits.store
  int64_t received = 0;  // body bytes read so far
  Refusal refusal = Refusal::None;
  reader wrapped{*this};
};

// The store's side of the accounting: gives back the bytes of an
// artifact when an upload replaces it or it expires, and counts live and
// expired artifacts.
class StoreAccounting : public StoreListener {
 public:
  // Any of them may be null.
  StoreAccounting(quota::Ledger* bytes, metrics::Gauge* artifacts, metrics::Counter* expired)
      : bytes(bytes), artifacts(artifacts), expired(expired) {}
  void Stored(int64_t size, int64_t replaced) noexcept override;
  void Expired(int64_t size) noexcept override;
  // Counts a kept artifact's bytes against the store limit, where they fit.
  bool Kept(int64_t size) noexcept override;

 private:
  quota::Ledger* const bytes;
  metrics::Gauge* const artifacts;
  metrics::Counter* const expired;
};

}  // namespace tolvane
