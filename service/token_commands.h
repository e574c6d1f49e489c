// The command words for the operator's side of access control: "token"
// makes a new token and "hash-token" gives the token file's hash of one.
// They run alone in the process, on the main thread.
#pragma once

namespace tolvane {

// Prints a new token on one line and its token-file hash ("sha256:HEX") on
// the next; the exit status (1, with an ERROR record, when the random
// source fails).
int PrintNewToken();

// Reads a token from standard input (one line; its line end is not part
// of it) and prints its hash ("sha256:HEX"); the exit status (1, with an
// ERROR record, when the input is not a token a Bearer field can carry).
int PrintTokenHash();

}  // namespace tolvane
