// The exit statuses of push and pull: each names one kind of failure, so a
// pipeline can tell a missing artifact from a broken network.
#pragma once

namespace tolvane::client {

enum class ExitCode {
  Ok = 0,
  Usage = 2,        // bad options or arguments
  NotFound = 3,     // 404
  Integrity = 4,    // a digest that does not match, or the artifact replaced mid-pull to stdout
  TooLarge = 5,     // 413
  StoreFull = 6,    // 507
  Server = 7,       // any other answer the client cannot use, after the retries
  Network = 8,      // no answer, a cut or a stall, after the retries
  LocalFile = 9,    // the file to send or to write
  Interrupted = 130,
};

// The table printed by --help and kept in the README.
extern const char* const ExitCodeTable;

}  // namespace tolvane::client
