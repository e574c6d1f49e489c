#include "internal/client/client.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/artifactid/artifact_id.h"
#include "internal/client/commands.h"
#include "internal/client/interrupt.h"

namespace tolvane::client {

using curl::LoadCurl;
namespace {

void writeErr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::map<std::string, std::string> clientEnvironment() {
  std::map<std::string, std::string> env;
  for (const char* name : {"TOLVANE_URL", "TOLVANE_TOKEN", "TOLVANE_CACERT", "NO_COLOR"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// The token in file, without the line end an editor leaves.
Result<std::string> readToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", MakePathError("open", path, errno)};
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) return {"", NewError("the token file " + path + " is empty")};
  return {token, Error()};
}

bool validToken(const std::string& token) {
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Progress::Style styleFor(const Options& o) {
  if (o.quiet) return Progress::Style::None;
  switch (o.progress) {
    case ProgressMode::Bar: return Progress::Style::Bar;
    case ProgressMode::Lines: return Progress::Style::Lines;
    case ProgressMode::None: return Progress::Style::None;
    case ProgressMode::Auto: break;
  }
  return isatty(STDERR_FILENO) ? Progress::Style::Bar : Progress::Style::Lines;
}

}  // namespace

bool IsClientCommand(std::string_view word) { return word == "push" || word == "pull"; }

int RunClientCommand(std::string_view command, const std::string& program, std::span<const std::string> args) {
  const Command which = command == "push" ? Command::Push : Command::Pull;
  const std::string name = std::string(command);
  ParseResult parsed = ParseOptions(which, args, clientEnvironment());
  if (parsed.options.help) {
    std::string help = HelpText(which, program);
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  auto usageError = [&](const std::string& why) {
    writeErr(program + " " + name + ": " + why + "\n" + "usage: " + program + " " + name +
             " [options] ID FILE|-  (" + program + " " + name + " --help lists the options)\n");
    return static_cast<int>(ExitCode::Usage);
  };
  if (!parsed.error.empty()) return usageError(parsed.error);
  Options& o = parsed.options;
  if (!IsValidArtifactID(o.id)) {
    return usageError("invalid id \"" + o.id + "\": 1 to 128 characters of A-Z a-z 0-9 _ @ -");
  }

  const bool color = o.color && isatty(STDERR_FILENO);
  Progress progress(styleFor(o), color, o.id, writeErr);
  auto localError = [&](const std::string& why) {
    progress.Error(o.id + ": " + why);
    return static_cast<int>(ExitCode::LocalFile);
  };
  if (!o.tokenFile.empty()) {
    Result<std::string> token = readToken(o.tokenFile);
    if (token.err) return localError(token.err.Text());
    o.token = token.value;
  }
  if (!o.token.empty() && !validToken(o.token)) {
    return usageError("the token holds a space or a control character");
  }
  for (const std::string* file : {&o.caCert, &o.clientCert, &o.clientKey}) {
    if (!file->empty() && access(file->c_str(), R_OK) != 0) return localError(MakePathError("open", *file, errno).Text());
  }
  Result<const CurlApi*> curl = LoadCurl();
  if (curl.err) return localError(curl.err.Text());

  Transport transport;
  transport.connectTimeout = o.connectTimeout;
  transport.stallTimeout = o.stallTimeout;
  transport.token = o.token;
  transport.caCert = o.caCert;
  transport.clientCert = o.clientCert;
  transport.clientKey = o.clientKey;
  if (o.verbose && !o.quiet) transport.trace = [&progress](const std::string& line) { progress.Trace(line); };

  CatchInterrupts();
  Session session(o, *curl.value, transport, progress);
  return which == Command::Push ? RunPush(session) : RunPull(session);
}

}  // namespace tolvane::client
