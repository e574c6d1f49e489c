// The command line of push and pull: options, arguments and what the
// environment adds to them. Parsing touches no file and no network, so
// every usage error is found before any work starts. Pure functions.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

#include "internal/digest/sha256.h"

namespace tolvane::client {

enum class Command { Push, Pull };
enum class ProgressMode { Auto, Bar, Lines, None };

struct Options {
  Command command = Command::Pull;
  bool help = false;  // --help or -h: print HelpText, exit 0

  std::string url;   // the service's base URL, without a final "/"
  std::string id;
  std::string path;  // FILE, or "-" for standard input or output

  int retries = 5;
  double retryMaxTime = 300;   // seconds
  double connectTimeout = 10;  // seconds
  double stallTimeout = 60;    // seconds; 0 is off
  ProgressMode progress = ProgressMode::Auto;
  bool quiet = false;
  bool verbose = false;
  bool color = true;  // false when NO_COLOR is set and not empty

  // push
  std::string contentType = "application/octet-stream";
  bool noVerify = false;
  // pull
  std::optional<digest::Sha256Sum> expectDigest;

  // Access: a bearer token from the environment or from a file (never from
  // the command line, which other users can read), and TLS files.
  std::string token;
  std::string tokenFile;
  std::string caCert;
  std::string clientCert;
  std::string clientKey;
};

struct ParseResult {
  Options options;
  std::string error;  // not empty: a usage error, this is why
};

// Parses args (those after the command word) of command. env holds the
// environment variables the client reads (TOLVANE_URL, TOLVANE_TOKEN,
// TOLVANE_CACERT, NO_COLOR); a flag wins over its variable.
ParseResult ParseOptions(Command command, std::span<const std::string> args,
                         const std::map<std::string, std::string>& env);

// What --help prints: synopsis, options, environment and the exit codes.
std::string HelpText(Command command, const std::string& program);

// "sha256:" and 64 hexadecimal digits, as push prints it.
std::string DigestText(const digest::Sha256Sum& sum);
std::optional<digest::Sha256Sum> ParseDigestText(std::string_view text);

}  // namespace tolvane::client
