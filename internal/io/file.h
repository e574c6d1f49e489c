// An owned, open file descriptor that closes on destruction, readable as a
// stream. Move-only; external synchronisation required.
#pragma once

#include "internal/io/reader.h"

namespace tolvane::io {

class File : public Reader {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() override;
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Gives up ownership: returns the descriptor, which the caller must close,
  // and leaves this File invalid.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; a failure is reported (and the descriptor is gone anyway).
  Error Close();

  ReadResult Read(char* buf, size_t len) override;

 private:
  int fd_ = -1;  // named apart from its accessor fd()
};

}  // namespace tolvane::io
