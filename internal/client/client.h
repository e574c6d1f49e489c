// The command-line client of the service: "push" uploads a file as an
// artifact and "pull" downloads one, verified end to end, resumed after a
// cut, retried with backoff, with progress on standard error that suits a
// terminal and a CI log alike. Runs on the calling thread and installs
// handlers for SIGINT and SIGTERM; the exit statuses are in exit_code.h.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolvane::client {

// True for "push" and "pull".
bool IsClientCommand(std::string_view word);

// Runs command (IsClientCommand) with args, the words after it; program
// is argv[0] for the help text. Returns the exit status.
int RunClientCommand(std::string_view command, const std::string& program, std::span<const std::string> args);

}  // namespace tolvane::client
