// A connection served from memory: the client's bytes come from a list of
// pieces, one piece (or as much of it as fits) per Recv, and everything the
// server sends is kept. It never blocks, so ServeConn runs over it on the
// calling thread. Needs no test framework.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/transport.h"

namespace tolvane::testing {

class MemoryTransport final : public http::Transport {
 public:
  // The pieces must outlive the transport; after the last one, Recv ends
  // the input as a half-close would.
  explicit MemoryTransport(std::vector<std::string_view> pieces = {});

  // Starts over with new pieces and no output, as a new connection.
  void Reset(std::vector<std::string_view> pieces);

  // Every byte sent, in order, whether by Send or by SendFile.
  const std::string& output() const { return out; }
  std::string TakeOutput() { return std::move(out); }
  // The server shut its sending side.
  bool writeShut() const { return shut; }

  ssize_t Recv(char* data, size_t size) override;
  int Poll(int timeoutMs) override;
  ssize_t Send(const iovec* pieces, size_t count, bool more) override;
  ssize_t SendFile(int fileFd, off_t* offset, size_t size) override;
  void ShutdownWrite() override;

 private:
  std::vector<std::string_view> in;
  size_t next = 0;  // the piece Recv reads from
  std::string out;
  bool shut = false;
};

}  // namespace tolvane::testing
