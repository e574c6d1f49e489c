// push and pull against the real service: round trips through files and
// the standard streams, the service's refusals as exit statuses, usage and
// local errors, a service that starts only after the client, and what the
// progress looks like in a log and on a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/client_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

// Returns the whole file as bytes. A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before the
// client reads it.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Existence only: access with F_OK checks no permissions.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::map<std::string, std::string> envFor(const std::string& url) { return {{"TOLVANE_URL", url}}; }

// The service is always reached on loopback at the port it reports.
std::string urlOf(const Service& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// Each test starts its own service, so ids pushed in one test are not visible in another.
class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = Service::Start();
    ASSERT_NE(service, nullptr);
    url = urlOf(*service);
  }
  // Extra variables override the TOLVANE_URL entry on a clash. input is fed to the client's
  // standard input.
  RunResult run(std::vector<std::string> args, std::string input = "", std::map<std::string, std::string> env = {}) {
    auto e = envFor(url);
    for (auto& [k, v] : env) e[k] = v;
    return RunClient(std::move(args), e, std::move(input));
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  std::unique_ptr<Service> service;
  std::string url;
  TempDir dir;
};

TEST_F(ClientServiceTest, RoundTripsThroughFilesAndStandardStreams) {
  struct Case {
    const char* name;
    size_t size;
    bool pushFromStdin;
    bool pullToStdout;
  } cases[] = {
      {"empty", 0, false, false},
      {"one-byte", 1, false, true},
      {"three-mib", 3 << 20, false, false},
      {"stdin-to-file", 200000, true, false},
      {"stdin-to-stdout", 3 << 20, true, true},
  };
  // The seed is incremented per case, so each case pushes different bytes. The ids "rt-<name>"
  // keep cases apart within the one service.
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = PatternBytes(c.size, seed++);
    const std::string id = std::string("rt-") + c.name;
    const std::string want = "sha256:" + HexDigestOf(data) + "\n";
    RunResult pushed;
    if (c.pushFromStdin) {
      pushed = run({"push", id, "-"}, data);
    } else {
      writeFile(path(id + ".in"), data);
      pushed = run({"push", id, path(id + ".in")});
    }
    ASSERT_TRUE(pushed.status.exited) << pushed.err;
    EXPECT_EQ(pushed.status.code, 0) << pushed.err;
    // A push prints the digest line "sha256:<hex>" followed by a newline on stdout.
    EXPECT_EQ(pushed.out, want);

    if (c.pullToStdout) {
      RunResult pulled = run({"pull", id, "-"});
      EXPECT_EQ(pulled.status.code, 0) << pulled.err;
      EXPECT_TRUE(pulled.out == data) << "standard output holds " << pulled.out.size() << " bytes";
    } else {
      const std::string out = path(id + ".out");
      // want without its trailing newline is the "sha256:<hex>" form that --expect-digest takes.
      RunResult pulled = run({"pull", "--expect-digest", want.substr(0, want.size() - 1), id, out});
      EXPECT_EQ(pulled.status.code, 0) << pulled.err;
      EXPECT_EQ(pulled.out, want);
      EXPECT_TRUE(readFile(out) == data);
      // A finished pull leaves no .part file beside the output.
      EXPECT_FALSE(exists(out + ".part"));
    }
  }
}

TEST_F(ClientServiceTest, PullReplacesAnExistingFileWithTheUsualMode) {
  writeFile(path("a"), "new content");
  ASSERT_EQ(run({"push", "mode", path("a")}).status.code, 0);
  // The old file is longer and mode 0600. Matching content below proves it was replaced, not
  // overwritten in place with a tail left over.
  writeFile(path("b"), "old content that is longer");
  chmod(path("b").c_str(), 0600);
  // Reading the umask means setting it, so it is set to 0 and then restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  RunResult r = run({"pull", "mode", path("b")});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(readFile(path("b")), "new content");
  struct stat st {};
  ASSERT_EQ(stat(path("b").c_str(), &st), 0);
  // The result gets the default mode, not the old 0600. With a umask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ClientServiceTest, ExpectDigestThatDiffersIsAnIntegrityError) {
  writeFile(path("a"), "some bytes");
  ASSERT_EQ(run({"push", "exp", path("a")}).status.code, 0);
  RunResult r = run({"pull", "--expect-digest", "sha256:" + HexDigestOf("other bytes"), "exp", path("out")});
  EXPECT_EQ(r.status.code, 4) << r.err;
  EXPECT_NE(r.err.find("error: exp:"), std::string::npos) << r.err;
  // A digest mismatch leaves neither the output nor its .part file.
  EXPECT_FALSE(exists(path("out")));
  EXPECT_FALSE(exists(path("out.part")));
}

TEST(ClientServiceRefusals, AnswersThatAreNeverRetriedEndWithTheirExitStatus) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> serviceEnv;
    // The file to push, or for pull the output path, is appended to args.
    std::vector<std::string> args;  // the file to push is appended
    int code;
    const char* message;
  } cases[] = {
      {"not-found", {}, {"pull", "never-uploaded"}, 3, "never uploaded, or expired 15 minutes after its last upload"},
      {"too-large", {{"TOLVANE_MAX_ARTIFACT_BYTES", "1000"}}, {"push", "big"}, 5, "413"},
      {"store-full", {{"TOLVANE_MAX_STORE_BYTES", "1000"}}, {"push", "big"}, 6, "507"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service::Options so;
    so.env = c.serviceEnv;
    auto service = Service::Start(so);
    ASSERT_NE(service, nullptr);
    TempDir dir;
    const std::string file = dir.path() + "/f";
    writeFile(file, PatternBytes(5000, 3));
    std::vector<std::string> args = c.args;
    args.push_back(file);
    // For a pull, the appended input file is swapped for a path that does not exist yet.
    if (args[0] == "pull") args.back() = dir.path() + "/out";
    RunResult r = RunClient(args, envFor(urlOf(*service)));
    ASSERT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(1 attempt)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Only the input file remains, so a refused pull creates nothing.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(ClientUsage, BadCommandLinesExitTwoBeforeAnyRequest) {
  // The step does nothing. The zero connection count at the end shows that no case reached the
  // network.
  FaultServer server({[](FaultConn&, SeenRequest&) {}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withURL;
    const char* message;
  } cases[] = {
      {"no-url", {"pull", "x", "f"}, false, "TOLVANE_URL"},
      {"invalid-id", {"pull", "bad/id", "f"}, true, "invalid id"},
      {"long-id", {"push", std::string(129, 'a'), "f"}, true, "invalid id"},
      {"one-argument", {"pull", "x"}, true, "two arguments"},
      {"three-arguments", {"pull", "x", "f", "g"}, true, "two arguments"},
      {"unknown-option", {"pull", "--frobnicate", "x", "f"}, true, "unknown option --frobnicate"},
      {"push-option-on-pull", {"pull", "--no-verify", "x", "f"}, true, "unknown option --no-verify"},
      {"token-on-the-command-line", {"push", "--token", "s3cret", "x", "f"}, true, "TOLVANE_TOKEN"},
      {"bad-retries", {"pull", "--retries", "-1", "x", "f"}, true, "--retries"},
      {"bad-progress", {"pull", "--progress", "fancy", "x", "f"}, true, "--progress"},
      {"bad-digest", {"pull", "--expect-digest", "md5:00", "x", "f"}, true, "--expect-digest"},
      {"missing-value", {"pull", "x", "f", "--url"}, true, "--url needs a value"},
      {"not-http", {"pull", "--url", "ftp://host", "x", "f"}, false, "http://"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunClient(c.args, c.withURL ? envFor(server.URL()) : std::map<std::string, std::string>{}, "", false, dir.path());
    ASSERT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help lists the options"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Checked after all cases: none of the thirteen command lines may have connected or left a file.
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(ClientUsage, HelpListsOptionsAndExitCodesAndOtherWordsKeepTheUsageLine) {
  for (const char* command : {"push", "pull"}) {
    SCOPED_TRACE(command);
    RunResult r = RunClient({command, "--help"}, {});
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.err, "");
    for (const char* text : {"--url", "--retries", "--retry-max-time", "--connect-timeout", "--stall-timeout",
                             "--progress", "-q", "-v", "--token-file", "--cacert", "--cert", "--key", "130"}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    // Each exit code from 2 to 9 must start a line indented by two spaces in the help text.
    for (int code = 2; code <= 9; ++code) {
      EXPECT_NE(r.out.find("\n  " + std::to_string(code) + " "), std::string::npos) << "exit code " << code;
    }
    EXPECT_NE(r.out.find(std::string(command) == "push" ? "--content-type" : "--expect-digest"), std::string::npos);
  }
  // These words are not recognised subcommands, including wrong-case spellings. They fall through
  // to the top-level usage line and exit 1.
  for (const char* word : {"help", "--help", "-h", "Push", "PULL"}) {
    SCOPED_TRACE(word);
    RunResult r = RunClient({word}, {});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, std::string("usage: ") + TOLVANE_BINARY + " <version|serve>\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ClientLocalFiles, FilesThatCannotBeReadOrWrittenExitNine) {
  auto service = Service::Start();
  ASSERT_NE(service, nullptr);
  TempDir dir;
  writeFile(dir.path() + "/f", "x");
  // Seeding "there" means the pull cases below get past the service and fail only on local files.
  RunResult seeded = RunClient({"push", "there", dir.path() + "/f"}, envFor(urlOf(*service)));
  ASSERT_EQ(seeded.status.code, 0) << seeded.err;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"push-missing-file", {"push", "x", dir.path() + "/missing"}},
      {"push-directory", {"push", "x", dir.path()}},
      {"pull-into-missing-directory", {"pull", "there", dir.path() + "/no/such/dir/f"}},
      {"missing-token-file", {"pull", "--token-file", dir.path() + "/no-token", "there", dir.path() + "/g"}},
      {"missing-ca-file", {"pull", "--cacert", dir.path() + "/no-ca.pem", "there", dir.path() + "/g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunClient(c.args, envFor(urlOf(*service)));
    ASSERT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 9) << r.err;
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The failures create no files, and the directory still holds only the seeded f.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"f"});
}

TEST(ClientNetwork, RefusedConnectionsExitEightOnceTheRetriesAreSpent) {
  // Nothing listens on this port, so every attempt is refused. --retries 1 gives the two attempts
  // checked below.
  const int port = FreePort();
  TempDir dir;
  RunResult r = RunClient({"pull", "--retries", "1", "x", dir.path() + "/f"},
                           envFor("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 8) << r.err;
  EXPECT_NE(r.err.find("warning: x: attempt 1 of 2 failed: connection refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: x: connection refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(2 attempts; retries spent"), std::string::npos) << r.err;
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(ClientNetwork, PushWaitsForAServiceThatStartsLater) {
  const int port = FreePort();
  TempDir dir;
  const std::string data = PatternBytes(100000, 9);
  writeFile(dir.path() + "/f", data);
  // The generous retry budget lets the client keep trying while the service is started later.
  auto client = ClientProcess::Start({"push", "--retries", "30", "--retry-max-time", "120", "late", dir.path() + "/f"},
                                      envFor("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_NE(client, nullptr);
  // The first attempts are refused; then the service comes up on the port.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 s for a refusal on stderr, so the service really does come up after the
  // client's first attempt.
  while (client->ErrSoFar().find("connection refused") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(client->ErrSoFar().find("connection refused"), std::string::npos);
  Service::Options so;
  // The service is bound to the port the client is already retrying.
  so.env["TOLVANE_ADDR"] = "127.0.0.1:" + std::to_string(port);
  auto service = Service::Start(so);
  ASSERT_NE(service, nullptr);
  // The client has up to 90 s to reconnect and finish the upload.
  RunResult r = client->Wait(std::chrono::seconds(90));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "sha256:" + HexDigestOf(data) + "\n");
  RunResult pulled = RunClient({"pull", "late", "-"}, envFor(urlOf(*service)));
  EXPECT_TRUE(pulled.out == data);
}

TEST_F(ClientServiceTest, ProgressInALogIsPlainLines) {
  const std::string data = PatternBytes(3 << 20, 4);
  writeFile(path("f"), data);
  for (const char* command : {"push", "pull"}) {
    SCOPED_TRACE(command);
    // Push runs first in the loop, so the pull of log-1 finds the artifact.
    RunResult r = std::string(command) == "push" ? run({"push", "log-1", path("f")}) : run({"pull", "log-1", path("g")});
    EXPECT_EQ(r.status.code, 0) << r.err;
    // Without a terminal, stderr must contain no carriage returns or escape sequences, only whole
    // lines.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // A line at the start and one at the end, nothing else on a fast run.
    std::regex line(R"(log-1: [0-9]+\.[0-9]/3\.0 MiB [0-9]+% [0-9]+\.[0-9] (KiB|MiB|GiB)/s)");
    std::istringstream lines(r.err);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_GE(got.size(), 2u) << r.err;
    for (const auto& l : got) EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_NE(got.front().find("0.0/3.0 MiB 0%"), std::string::npos) << got.front();
    EXPECT_NE(got.back().find("3.0/3.0 MiB 100%"), std::string::npos) << got.back();
  }
  // -q and --progress none must both leave stderr empty on a successful pull.
  RunResult quiet = run({"pull", "-q", "log-1", path("h")});
  EXPECT_EQ(quiet.status.code, 0);
  EXPECT_EQ(quiet.err, "");
  RunResult none = run({"pull", "--progress", "none", "log-1", path("i")});
  EXPECT_EQ(none.err, "");
}

TEST_F(ClientServiceTest, ProgressOnATerminalIsABarAndColourFollowsNoColor) {
  writeFile(path("f"), PatternBytes(1 << 20, 5));
  ASSERT_EQ(run({"push", "tty-1", path("f")}).status.code, 0);
  // With the fourth argument true, stderr is expected to carry a redrawn bar: a carriage return
  // before it and an erase-to-end-of-line sequence.
  RunResult bar = RunClient({"pull", "tty-1", path("g")}, envFor(url), "", true);
  EXPECT_EQ(bar.status.code, 0) << bar.err;
  EXPECT_NE(bar.err.find("\rtty-1 [##############################] 1.0/1.0 MiB 100%"), std::string::npos) << bar.err;
  EXPECT_NE(bar.err.find("\x1b[K"), std::string::npos);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool colour;
  } cases[] = {
      {"colour", {}, true},
      {"no-color", {{"NO_COLOR", "1"}}, false},
      {"empty-no-color", {{"NO_COLOR", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = envFor(url);
    for (auto& [k, v] : c.env) env[k] = v;
    RunResult r = RunClient({"pull", "absent", path("h")}, env, "", true);
    EXPECT_EQ(r.status.code, 3);
    EXPECT_EQ(r.err.find("\x1b[31merror:\x1b[0m absent:") != std::string::npos, c.colour) << r.err;
    // The error word is present either way; only its colouring depends on NO_COLOR.
    EXPECT_NE(r.err.find("error:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tolvane::testing
