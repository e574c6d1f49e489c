// Sha256 over libcrypto's EVP interface. The algorithm is fetched once for
// the process: an implicit fetch at every start costs a lookup under
// libcrypto's locks, which small uploads would pay each time.
#include "internal/digest/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <utility>

namespace tolvane::digest {

namespace {

// libcrypto's reason for the failure of op, or a plain text when it left none.
Error cryptoError(const char* op) {
  unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  std::string text = std::string("sha256: ") + op + " failed";
  if (code != 0) {
    char reason[256];
    ::ERR_error_string_n(code, reason, sizeof reason);
    text += std::string(": ") + reason;
  }
  return NewError(text);
}

const EVP_MD* algorithm() {
  static EVP_MD* md = ::EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() { err = Reset(); }

Sha256::~Sha256() { ::EVP_MD_CTX_free(ctx); }

Sha256::Sha256(Sha256&& other) noexcept
    : ctx(std::exchange(other.ctx, nullptr)), err(std::move(other.err)), finished(other.finished) {
  other.err = NewError("sha256: moved from");
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    ::EVP_MD_CTX_free(ctx);
    ctx = std::exchange(other.ctx, nullptr);
    err = std::move(other.err);
    finished = other.finished;
    other.err = NewError("sha256: moved from");
  }
  return *this;
}

Error Sha256::Reset() {
  finished = false;
  err = Error();
  if (!ctx && !(ctx = ::EVP_MD_CTX_new())) return err = cryptoError("allocation");
  const EVP_MD* md = algorithm();
  if (!md) return err = cryptoError("fetch");
  if (::EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return err = cryptoError("init");
  return Error();
}

Error Sha256::Update(std::string_view data) {
  if (err) return err;
  if (finished) return NewError("sha256: update after final");
  if (::EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) err = cryptoError("update");
  return err;
}

Result<Sha256Sum> Sha256::Final() {
  if (err) return {{}, err};
  if (finished) return {{}, NewError("sha256: final after final")};
  finished = true;
  Sha256Sum sum{};
  unsigned int size = 0;
  if (::EVP_DigestFinal_ex(ctx, sum.data(), &size) != 1) return {{}, err = cryptoError("final")};
  if (size != sum.size()) return {{}, err = NewError("sha256: digest of unexpected size")};
  return {sum, Error()};
}

Result<Sha256Sum> Sha256Of(std::string_view data) {
  Sha256 h;
  if (Error e = h.Update(data)) return {{}, e};
  return h.Final();
}

}  // namespace tolvane::digest
