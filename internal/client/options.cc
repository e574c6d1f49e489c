// A parser of our own: a dozen long options, errors as values and the help
// text written out in full, where a general parser would bring exceptions
// and its own wording of errors and help.
#include "internal/client/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/client/exit_code.h"
#include "internal/text/text.h"

namespace tolvane::client {

// Each row's number is an ExitCode value. 143 is 128 plus the number of SIGTERM, the same 128 +
// signal rule that 130 follows for SIGINT.
const char* const ExitCodeTable =
    "  0    success\n"
    "  2    usage: bad options or arguments, no URL, an invalid id\n"
    "  3    not found (404): never uploaded, or expired 15 minutes after its last upload\n"
    "  4    integrity: a digest that does not match (the server's, the local file's,\n"
    "       --expect-digest's), the file changed while it was sent, or the artifact\n"
    "       was replaced during a pull to standard output\n"
    "  5    too large (413)\n"
    "  6    store full (507)\n"
    "  7    server error after the retries (5xx, 408, 429), or an answer that is\n"
    "       never retried: 400, 401/403 (authentication refused), other 4xx\n"
    "  8    network error or stall after the retries (refused, reset, cut off,\n"
    "       timed out, TLS)\n"
    "  9    local file error (the file to send, the file to write, the token file)\n"
    "  130  interrupted (SIGINT; 143 for SIGTERM); no partial file is left\n";

namespace {

// Seconds as a decimal number from 0 up to a day; false for anything else.
bool parseSeconds(std::string_view text, double& into) {
  // Without this check, strtod on an empty string leaves end at the start, which is also the end,
  // and yields 0, so the empty text would pass as zero seconds.
  if (text.empty()) return false;
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno only on failure, such as ERANGE, so it is cleared first to leave no stale
  // value.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // end must reach the last character, so "5s" fails. The value must be finite and between 0 and
  // 86400 inclusive.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0 || v > 86400) return false;
  // strtod also takes forms such as "1e3", "+5", " 5" or hexadecimal. This leaves only digits and
  // points, so "1e3" parses to 1000 above but is refused here.
  if (s.find_first_not_of("0123456789.") != std::string::npos) return false;
  into = v;
  return true;
}

bool parseCount(std::string_view text, int& into) {
  // At most four digits and no sign keeps the count between 0 and 9999, so atoi cannot overflow.
  // "0009" gives 9.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  into = std::atoi(std::string(text).c_str());
  return true;
}

// Every option that takes a value, and whether the command has it.
bool takesValue(Command command, std::string_view name) {
  // These options take a value under both commands. The one option each command adds is checked
  // after the loop.
  static constexpr std::string_view common[] = {"--url", "--retries", "--retry-max-time", "--connect-timeout",
                                                "--stall-timeout", "--progress", "--token-file", "--cacert",
                                                "--cert", "--key"};
  for (auto c : common) {
    if (name == c) return true;
  }
  // Push adds only --content-type, and any other command adds only --expect-digest, so each is
  // reported as unknown under the other command.
  if (command == Command::Push) return name == "--content-type";
  return name == "--expect-digest";
}

// A missing variable and one set to the empty string both give "", so NO_COLOR set to empty leaves
// colour on.
std::string envOr(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

}  // namespace

// Writes two lowercase digits per byte, high nibble first. For example, byte 171 gives hex[10]
// then hex[11], that is "ab".
std::string DigestText(const digest::Sha256Sum& sum) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (uint8_t b : sum) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::optional<digest::Sha256Sum> ParseDigestText(std::string_view field) {
  constexpr std::string_view prefix = "sha256:";
  // The text must be exactly the prefix plus 64 characters. Any other length, or another prefix,
  // is refused before a digit is read.
  if (field.size() != prefix.size() + 64 || field.substr(0, prefix.size()) != prefix) return std::nullopt;
  digest::Sha256Sum sum{};
  for (size_t i = 0; i < sum.size(); ++i) {
    // A character that HexValue rejects comes back negative, and the check below turns that into
    // nullopt for the whole field.
    int hi = text::HexValue(field[prefix.size() + 2 * i]), lo = text::HexValue(field[prefix.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    sum[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return sum;
}

ParseResult ParseOptions(Command command, std::span<const std::string> args,
                         const std::map<std::string, std::string>& env) {
  ParseResult r;
  Options& o = r.options;
  o.command = command;
  // The environment fills these fields first, so a flag parsed later in the loop overwrites its
  // variable.
  o.url = envOr(env, "TOLVANE_URL");
  o.token = envOr(env, "TOLVANE_TOKEN");
  o.caCert = envOr(env, "TOLVANE_CACERT");
  o.color = envOr(env, "NO_COLOR").empty();

  // Records the reason and returns r as it stands. The caller must look at error first, since
  // options may be only half filled.
  auto fail = [&r](std::string why) {
    r.error = std::move(why);
    return r;
  };
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "-", an empty argument, any word not starting with '-', and everything after "--" are
    // positional. So an ID that begins with '-' can be given after "--".
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Returns at once, so the arguments after it are not checked, and no ID, FILE or URL is
    // required.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return r;
    }
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg == "-v" || arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    // Only push knows this flag. Under pull it falls through to takesValue and is reported as an
    // unknown option.
    if (command == Command::Push && arg == "--no-verify") {
      o.noVerify = true;
      continue;
    }
    std::string_view name = arg, value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    // This comes before the unknown-option check, so both "--token X" and "--token=X" get the hint
    // rather than a plain "unknown option".
    if (name == "--token") {
      return fail("--token is not accepted (a command line is visible to other users): set TOLVANE_TOKEN or use --token-file FILE");
    }
    if (!takesValue(command, name)) return fail("unknown option " + std::string(name));
    // The next argument is taken as the value even if it begins with '-'. "--url -q" sets the URL
    // to "-q", which the http check below refuses.
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(std::string(name) + " needs a value");
      value = args[++i];
    }
    if (name == "--url") {
      o.url = value;
    } else if (name == "--retries") {
      if (!parseCount(value, o.retries)) return fail("--retries wants a whole number from 0 to 9999, not " + std::string(value));
    } else if (name == "--retry-max-time" || name == "--connect-timeout" || name == "--stall-timeout") {
      // Picks the field by name, so the three time options share one parser and one error message.
      double& into = name == "--retry-max-time" ? o.retryMaxTime : name == "--connect-timeout" ? o.connectTimeout : o.stallTimeout;
      if (!parseSeconds(value, into)) return fail(std::string(name) + " wants seconds from 0 to 86400, not " + std::string(value));
    } else if (name == "--progress") {
      if (value == "auto") o.progress = ProgressMode::Auto;
      else if (value == "bar") o.progress = ProgressMode::Bar;
      else if (value == "lines") o.progress = ProgressMode::Lines;
      else if (value == "none") o.progress = ProgressMode::None;
      else return fail("--progress wants auto, bar, lines or none, not " + std::string(value));
    } else if (name == "--token-file") {
      o.tokenFile = value;
    } else if (name == "--cacert") {
      o.caCert = value;
    } else if (name == "--cert") {
      o.clientCert = value;
    } else if (name == "--key") {
      o.clientKey = value;
    } else if (name == "--content-type") {
      // An empty value, or one holding a CR or LF, is refused as a media type.
      if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) return fail("--content-type wants a media type");
      o.contentType = value;
    } else if (name == "--expect-digest") {
      o.expectDigest = ParseDigestText(value);
      if (!o.expectDigest) return fail("--expect-digest wants sha256: and 64 hexadecimal digits, not " + std::string(value));
    }
  }
  // Exactly two positionals are needed: the ID, then FILE or "-".
  if (positional.size() != 2) return fail("wants two arguments, ID and FILE (or - ), not " + std::to_string(positional.size()));
  o.id = positional[0];
  o.path = positional[1];
  // The URL is checked only after the loop, so the value checked is the flag's if given, and
  // otherwise TOLVANE_URL's.
  if (o.url.empty()) return fail("no service URL: pass --url URL or set TOLVANE_URL");
  if (!o.url.starts_with("http://") && !o.url.starts_with("https://")) {
    return fail("the URL must begin with http:// or https://, not " + o.url);
  }
  while (o.url.ends_with('/')) o.url.pop_back();
  if (o.url.find_first_of("?#") != std::string::npos) return fail("the URL is the service's base, without ? or #: " + o.url);
  // A key alone is refused, but a certificate alone is allowed.
  if (o.clientKey.size() && o.clientCert.empty()) return fail("--key needs --cert");
  return r;
}

// Builds the text in order: the command's synopsis and description, the shared options, the
// command's own options, access and TLS options, the environment, the retry rules and the exit
// codes.
std::string HelpText(Command command, const std::string& program) {
  const bool push = command == Command::Push;
  std::string t;
  if (push) {
    t += "usage: " + program + " push [options] ID FILE|-\n\n";
    t += "Uploads FILE (or standard input, spooled to a temporary file first) as artifact ID.\n"
         "The file is hashed first and sent with its SHA-256, so the service stores it only\n"
         "if it arrived intact. Prints sha256:HEX of the artifact on standard output.\n\n";
  } else {
    t += "usage: " + program + " pull [options] ID FILE|-\n\n";
    t += "Downloads artifact ID into FILE (through FILE.part, renamed once verified) or to\n"
         "standard output. Resumes after a cut, checks the SHA-256 the service sends and\n"
         "--expect-digest. Prints sha256:HEX on standard output when writing to FILE.\n\n";
  }
  t += "options:\n"
       "  --url URL              the service's base URL (default: $TOLVANE_URL; required)\n"
       "  --retries N            retries after a failed attempt (default 5)\n"
       "  --retry-max-time S     no retry starts after S seconds (default 300)\n"
       "  --connect-timeout S    time-out of each connection attempt (default 10)\n"
       "  --stall-timeout S      abort an attempt that moves no byte for S seconds\n"
       "                         (default 60; 0 = off)\n"
       "  --progress MODE        auto (a bar on a terminal, lines otherwise), bar, lines\n"
       "                         or none (default auto)\n"
       "  -q, --quiet            print only the final error\n"
       "  -v, --verbose          also print each request and answer\n";
  if (push) {
    t += "  --content-type TYPE    the artifact's media type (default application/octet-stream)\n"
         "  --no-verify            send no digest (the file is read once, not twice)\n";
  } else {
    t += "  --expect-digest sha256:HEX\n"
         "                         the digest the artifact must have (as push printed it)\n";
  }
  t += "  --token-file FILE      send the bearer token held in FILE (default: $TOLVANE_TOKEN)\n"
       "  --cacert FILE          trust the CA certificates in FILE (default: $TOLVANE_CACERT)\n"
       "  --cert FILE, --key FILE\n"
       "                         present this client certificate and key (PEM)\n"
       "  -h, --help             print this help\n\n"
       "environment: TOLVANE_URL, TOLVANE_TOKEN, TOLVANE_CACERT, NO_COLOR\n\n"
       "Retried with backoff (1 s doubling to 30 s, randomised, honouring Retry-After):\n"
       "refused and reset connections, cuts, time-outs, stalls, 408, 429, 500, 502, 503,\n"
       "504. Never retried: 400, 401, 403, 404, 413, 507.\n\n"
       "exit codes:\n";
  // The same table as exit_code.h declares, appended last so the help ends with it.
  t += ExitCodeTable;
  return t;
}

}  // namespace tolvane::client
