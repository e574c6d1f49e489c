// SHA-256 over a stream of bytes, computed by libcrypto (which uses the
// CPU's SHA instructions where there are any). One Sha256 per stream, used
// by one thread at a time; it allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/errors/result.h"

namespace tolvane::digest {

using Sha256Sum = std::array<uint8_t, 32>;

class Sha256 {
 public:
  // Starts a digest. A failure to start shows in the first Update or Final.
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds data to the digest. Once an Update failed, every later call fails
  // the same way.
  Error Update(std::string_view data);
  Error Update(const void* data, size_t size) { return Update({static_cast<const char*>(data), size}); }

  // The digest of everything added since the start. The digest is then
  // over: Update and Final fail until Reset.
  Result<Sha256Sum> Final();

  // Starts again with nothing added.
  Error Reset();

 private:
  // libcrypto's SHA-256 state (a plain struct of 112 bytes), kept here so
  // that neither this header nor its users see libcrypto's.
  alignas(8) unsigned char state[128];
  Error err;  // the first failure, kept for every later call
  bool finished = false;
};

// The digest of data in one call.
Result<Sha256Sum> Sha256Of(std::string_view data);

// The digest as text: its 32 bytes, as a view (valid while sum lives).
inline std::string_view Bytes(const Sha256Sum& sum) {
  return {reinterpret_cast<const char*>(sum.data()), sum.size()};
}

}  // namespace tolvane::digest
