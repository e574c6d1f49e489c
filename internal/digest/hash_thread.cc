#include "internal/digest/hash_thread.h"

#include <system_error>
#include <thread>

#include "internal/sync/mutex.h"

namespace tolvane::digest {

struct HashThread::state {
  explicit state(Sha256& hash) : hash(hash) {}

  // Hashes each piece handed over until told to stop.
  void run() {
    sync::MutexLock lock(mu);
    for (;;) {
      while (piece == nullptr && !stop) changed.Wait(mu);
      if (piece == nullptr) return;
      const void* data = piece;
      const size_t size = pieceSize;
      lock.Unlock();
      Error e = hash.Update(data, size);
      lock.Lock();
      if (e && !err) err = e;
      piece = nullptr;
      changed.NotifyAll();
    }
  }

  // Waits until no piece is under way.
  void idle() REQUIRES(mu) {
    while (piece != nullptr) changed.Wait(mu);
  }

  Sha256& hash;  // touched by the thread only while a piece is under way
  sync::Mutex mu;
  sync::CondVar changed;
  const void* piece GUARDED_BY(mu) = nullptr;  // null: none under way
  size_t pieceSize GUARDED_BY(mu) = 0;
  bool stop GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  std::thread thread;
};

HashThread::HashThread(std::unique_ptr<state> s) : s(std::move(s)) {}

std::unique_ptr<HashThread> HashThread::Start(Sha256& hash) {
  auto s = std::make_unique<state>(hash);
  try {
    s->thread = std::thread([st = s.get()] { st->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<HashThread>(new HashThread(std::move(s)));
}

HashThread::~HashThread() {
  {
    sync::MutexLock lock(s->mu);
    s->idle();
    s->stop = true;
  }
  s->changed.NotifyAll();
  s->thread.join();
}

void HashThread::Submit(const void* data, size_t size) {
  if (size == 0) return;
  {
    sync::MutexLock lock(s->mu);
    s->idle();
    s->piece = data;
    s->pieceSize = size;
  }
  s->changed.NotifyAll();
}

Error HashThread::Drain() {
  sync::MutexLock lock(s->mu);
  s->idle();
  return s->err;
}

}  // namespace tolvane::digest
