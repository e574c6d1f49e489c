// A digest fed from a thread of its own, so that hashing a large stream
// overlaps with reading and writing it: the caller hands over one piece,
// writes it out while it is hashed, and reads the next into another buffer.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/digest/sha256.h"
#include "internal/errors/error.h"

namespace tolvane::digest {

class HashThread {
 public:
  // Starts the thread that adds pieces to hash, which must outlive this
  // object and which the caller leaves alone until Drain returns; null when
  // no thread could be started (the caller then hashes by itself).
  static std::unique_ptr<HashThread> Start(Sha256& hash);
  // Drains, then ends the thread.
  ~HashThread();
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;

  // Waits until the piece handed over before is hashed, then hands over
  // this one and returns. Its bytes must stay as they are until the next
  // Submit or Drain returns.
  void Submit(const void* data, size_t size);
  // Waits until every piece handed over is hashed; the first failure of
  // the digest's Update, if any.
  Error Drain();

 private:
  struct state;
  explicit HashThread(std::unique_ptr<state> s);
  std::unique_ptr<state> s;
};

}  // namespace tolvane::digest
