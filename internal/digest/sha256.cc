// Sha256 over libcrypto's SHA-256 block functions, linked statically. They
// run the same code with the CPU's SHA instructions as the EVP interface
// does (0.6 CPU seconds per GiB here, either way), but take 35 KiB of the
// library where EVP's provider machinery takes all of it: 4.8 MB as a
// shared library, which would have been a quarter of the container image.
// OpenSSL 3 marks these functions deprecated in favour of EVP; they remain
// part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "internal/digest/sha256.h"

#include <openssl/sha.h>

#include <cstring>
#include <utility>

namespace tolvane::digest {

namespace {

static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 8, "Sha256::state holds a SHA256_CTX");

SHA256_CTX* context(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

}  // namespace

Sha256::Sha256() { err = Reset(); }

Sha256::~Sha256() = default;

Sha256::Sha256(Sha256&& other) noexcept : err(std::move(other.err)), finished(other.finished) {
  std::memcpy(state, other.state, sizeof state);
  other.err = NewError("sha256: moved from");
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    std::memcpy(state, other.state, sizeof state);
    err = std::move(other.err);
    finished = other.finished;
    other.err = NewError("sha256: moved from");
  }
  return *this;
}

Error Sha256::Reset() {
  finished = false;
  err = Error();
  if (::SHA256_Init(context(state)) != 1) return err = NewError("sha256: init failed");
  return Error();
}

Error Sha256::Update(std::string_view data) {
  if (err) return err;
  if (finished) return NewError("sha256: update after final");
  if (::SHA256_Update(context(state), data.data(), data.size()) != 1) err = NewError("sha256: update failed");
  return err;
}

Result<Sha256Sum> Sha256::Final() {
  if (err) return {{}, err};
  if (finished) return {{}, NewError("sha256: final after final")};
  finished = true;
  Sha256Sum sum{};
  if (::SHA256_Final(sum.data(), context(state)) != 1) return {{}, err = NewError("sha256: final failed")};
  return {sum, Error()};
}

Result<Sha256Sum> Sha256Of(std::string_view data) {
  Sha256 h;
  if (Error e = h.Update(data)) return {{}, e};
  return h.Final();
}

}  // namespace tolvane::digest
