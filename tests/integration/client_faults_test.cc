// push and pull against a scripted server for what the real service does
// not do on demand: errors that pass, Retry-After, cuts, a replaced
// artifact, stalls, a refusal before the body, corrupted bytes, a file
// that changes while it is sent, an interrupt, and bearer tokens.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/client_process.h"
#include "tests/support/fault_server.h"
#include "tests/support/temp_dir.h"

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using Step = FaultServer::Step;

// Reads the whole file as raw bytes. A path that cannot be opened inserts nothing and yields an
// empty string, so a missing output file shows up as a failed comparison rather than an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary ofstream is destroyed at the end of the statement, which flushes and closes it, so
// the file is complete before the client is started.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The ETag is the hex digest wrapped in double quotes. The resume test compares the client's
// If-Range against this exact string, so every step must build the ETag the same way.
std::string etagOf(const std::string& data) { return "\"" + HexDigestOf(data) + "\""; }

// Only TOLVANE_URL is set. Tests that need a token or other variables copy this map and add to it.
std::map<std::string, std::string> envFor(const FaultServer& s) { return {{"TOLVANE_URL", s.URL()}}; }

// A whole download of data: 200 with its ETag and digest.
Step serveWhole(const std::string& data) {
  // data is captured by value, so the step stays valid after the caller's string is gone. If the
  // request head cannot be read, nothing is sent.
  return [data](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    c.Send(FaultServer::Answer(200, {"ETag: " + etagOf(data), "Repr-Digest: " + ReprDigestOf(data)}, data));
  };
}

// An error answer with a plain-text body.
Step answerWith(int status, std::string text, std::vector<std::string> headers = {}) {
  // Every parameter is copied into the step. The body is the text plus a newline, which is why the
  // tests search stderr for the text instead of comparing the whole message.
  return [=](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    c.Send(FaultServer::Answer(status, headers, text + "\n"));
  };
}

// A download answer whose body stops after `bytes` bytes, then the
// connection closes.
Step cutAfter(const std::string& data, size_t bytes) {
  // The step announces the full Content-Length but stops sending early, so the client sees the
  // connection close mid-body.
  return [=](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    std::string all = FaultServer::Answer(200, {"ETag: " + etagOf(data), "Repr-Digest: " + ReprDigestOf(data)}, data);
    // all.size() - data.size() is the length of the head, and adding bytes keeps exactly that many
    // body bytes. For example, a 200-byte head with 1000 data bytes and bytes = 400 gives
    // substr(0, 600). bytes must not exceed data.size().
    c.Send(all.substr(0, all.size() - data.size() + bytes));
  };
}

// Reads an upload's whole body into the record, then answers status.
Step takeUpload(int status) {
  // The request must carry Content-Length: std::stoul throws on an empty value, and exactly that
  // many bytes are read into r.body.
  return [status](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    // 100 Continue is sent only when the client asked for it, so a client that sends its body
    // unasked is still read.
    if (r.Get("expect") == "100-continue") c.Send("HTTP/1.1 100 Continue\r\n\r\n");
    r.body = c.ReadBody(std::stoul(r.Get("content-length")));
    // Only answers of 300 or above get a body, matching the service's "failed to store artifact"
    // text.
    c.Send(FaultServer::Answer(status, {}, status >= 300 ? "failed to store artifact\n" : ""));
  };
}

// Each test gets a fresh TempDir. The ListDir checks depend on it holding nothing but what the
// test and the client wrote.
class ClientFaultsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  TempDir dir;
};

// A 500 followed by a good answer must cost exactly two connections, so the retry is made on a new
// connection. stderr holds the retry warning and no "error:".
TEST_F(ClientFaultsTest, ServerErrorThenSuccessIsRetriedOnANewConnection) {
  const std::string data = PatternBytes(300000, 1);
  FaultServer server({answerWith(500, "failed to open artifact"), serveWhole(data)});
  RunResult r = RunClient({"pull", "a1", path("out")}, envFor(server));
  EXPECT_EQ(r.status.code, 0) << r.err;
  // EXPECT_TRUE on the comparison keeps a failure from printing two 300000-byte strings.
  EXPECT_TRUE(readFile(path("out")) == data);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_NE(r.err.find("warning: a1: attempt 1 of 6 failed: 500 Internal Server Error: failed to open artifact; retrying in "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "sha256:" + HexDigestOf(data) + "\n");
}

TEST_F(ClientFaultsTest, RetryAfterIsWaitedFor) {
  const std::string data = "after the pause";
  // Retry-After: 2 on the 503 sets the wait before the second request.
  FaultServer server({answerWith(503, "busy", {"Retry-After: 2"}), serveWhole(data)});
  RunResult r = RunClient({"pull", "a2", path("out")}, envFor(server));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(readFile(path("out")), data);
  // Waiting for as many records as there were connections makes sure both arrival times are
  // recorded before they are read.
  auto seen = server.WaitForRequests(server.Connections());
  ASSERT_EQ(seen.size(), 2u);
  // Two seconds minus 100 ms of slack for clock and scheduling granularity.
  EXPECT_GE(seen[1].at - seen[0].at, 1900ms);
  EXPECT_NE(r.err.find("retrying in 2.0 s (Retry-After)"), std::string::npos) << r.err;
}

TEST_F(ClientFaultsTest, ServerErrorsThatLastExitSeven) {
  FaultServer server({answerWith(502, "bad gateway")});
  // --retries 2 allows one attempt plus two retries, hence the three connections expected below.
  RunResult r = RunClient({"pull", "--retries", "2", "a3", path("out")}, envFor(server));
  EXPECT_EQ(r.status.code, 7) << r.err;
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_NE(r.err.find("error: a3: 502"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(3 attempts; retries spent (--retries 2))"), std::string::npos) << r.err;
  // An empty directory means neither out nor out.part was left after the failure.
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(ClientFaultsTest, RetryMaxTimeEndsTheRetriesEarly) {
  // The 30-second Retry-After is longer than --retry-max-time 5, so the client gives up after the
  // first answer instead of waiting. The test expects a single connection.
  FaultServer server({answerWith(503, "busy", {"Retry-After: 30"})});
  RunResult r = RunClient({"pull", "--retry-max-time", "5", "a4", path("out")}, envFor(server));
  EXPECT_EQ(r.status.code, 7) << r.err;
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_NE(r.err.find("--retry-max-time"), std::string::npos) << r.err;
}

// Each status must end the run after one connection, with the exit status listed next to it in the
// table.
TEST_F(ClientFaultsTest, AnswersThatAreNeverRetried) {
  struct Case {
    int status;
    const char* text;
    int code;
  } cases[] = {
      {400, "missing or invalid id", 7},
      {401, "unauthorized", 7},
      {403, "forbidden", 7},
      {404, "artifact not found", 3},
      {413, "artifact too large", 5},
      {507, "insufficient storage", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh server for each case, so the connection count covers that case alone.
    FaultServer server({answerWith(c.status, c.text)});
    RunResult r = RunClient({"pull", "n1", path("out")}, envFor(server));
    EXPECT_EQ(r.status.code, c.code) << r.err;
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_NE(r.err.find(std::string("error: n1: ") + std::to_string(c.status)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // The directory must stay empty after every case, so no .part file survives a refused pull.
    EXPECT_TRUE(ListDir(dir.path()).empty());
  }
}

TEST_F(ClientFaultsTest, CutDownloadResumesWithRangeAndIfRange) {
  // 2 << 20 is 2097152 bytes. The cut at 700001 falls mid-body and is not aligned to any power of
  // two.
  const std::string data = PatternBytes(2 << 20, 2);
  const size_t cut = 700001;
  // data is captured by reference. This holds because server is declared after data and is
  // destroyed before it.
  Step resume = [&data, cut](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    // Any resume that does not ask for bytes=700001- with the first answer's ETag in If-Range gets
    // a 400, which would fail the pull.
    if (r.Get("range") != "bytes=" + std::to_string(cut) + "-" || r.Get("if-range") != etagOf(data)) {
      c.Send(FaultServer::Answer(400, {}, "unexpected resume\n"));
      return;
    }
    // The 206 carries Content-Range bytes 700001-2097151/2097152 and only the remaining bytes.
    c.Send(FaultServer::Answer(206,
                               {"ETag: " + etagOf(data), "Repr-Digest: " + ReprDigestOf(data),
                                "Content-Range: bytes " + std::to_string(cut) + "-" + std::to_string(data.size() - 1) +
                                    "/" + std::to_string(data.size())},
                               data.substr(cut)));
  };
  FaultServer server({cutAfter(data, cut), resume});
  RunResult r = RunClient({"pull", "r1", path("out")}, envFor(server));
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(readFile(path("out")) == data) << "got " << readFile(path("out")).size() << " bytes";
  auto seen = server.WaitForRequests(server.Connections());
  ASSERT_EQ(seen.size(), 2u);
  // The first request must be a plain GET, not a range request, and must ask for a sha-256
  // Repr-Digest.
  EXPECT_FALSE(seen[0].Has("range"));
  EXPECT_EQ(seen[0].Get("want-repr-digest"), "sha-256=1");
  EXPECT_EQ(seen[1].Get("range"), "bytes=" + std::to_string(cut) + "-");
  EXPECT_EQ(seen[1].Get("if-range"), etagOf(data));
  EXPECT_NE(r.err.find("warning: r1: attempt 1 of 6 failed: connection closed before the end of the body"), std::string::npos)
      << r.err;
  // Only out remains, so the .part file was renamed into place after the resume.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"out"});
}

// Both versions come from PatternBytes with different seeds and sizes (1 MiB and 900000), so their
// ETags differ and the If-Range resume cannot match.
TEST_F(ClientFaultsTest, ArtifactReplacedBetweenCutAndResume) {
  const std::string first = PatternBytes(1 << 20, 3), second = PatternBytes(900000, 4);
  // The resume's If-Range names the old version, so the answer is the whole new one.
  FaultServer toFile({cutAfter(first, 400000), serveWhole(second)});
  RunResult r = RunClient({"pull", "v1", path("out")}, envFor(toFile));
  EXPECT_EQ(r.status.code, 0) << r.err;
  // Writing to a file, the client can discard the 400000 stale bytes and end with the whole new
  // version, exiting 0 and printing its digest.
  EXPECT_TRUE(readFile(path("out")) == second);
  EXPECT_EQ(r.out, "sha256:" + HexDigestOf(second) + "\n");
  EXPECT_NE(r.err.find("replaced"), std::string::npos) << r.err;

  // A second server replays the same script for the standard-output run.
  FaultServer toStdout({cutAfter(first, 400000), serveWhole(second)});
  RunResult s = RunClient({"pull", "v1", "-"}, envFor(toStdout));
  EXPECT_EQ(s.status.code, 4) << s.err;
  // On standard output, the 400000 bytes of the first version are already written and cannot be
  // withdrawn. The run must exit 4 with exactly that prefix on stdout.
  EXPECT_TRUE(s.out == first.substr(0, 400000)) << s.out.size();
  EXPECT_NE(s.err.find("replaced during the pull to standard output"), std::string::npos) << s.err;
}

TEST_F(ClientFaultsTest, StallsAreAbortedWithinTheStallTimeOut) {
  // 32 MiB for the upload that stalls midway, and 256 KiB for the one whose body is read in full.
  const std::string big = PatternBytes(32 << 20, 5), small = PatternBytes(256 << 10, 6);
  writeFile(path("big"), big);
  writeFile(path("small"), small);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rcvbuf;  // a small one, so a server that stops reading soon stops the sender
    Step step;
    size_t bodyRead;
  } cases[] = {
      {"after-the-head", {"pull", "s1", path("out")}, 0,
       [](FaultConn& c, SeenRequest& r) {
         if (!c.ReadHead(r)) return;
         // The head promises 1000 bytes but none follow. The pull has headers but a body that
         // never moves.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"x\"\r\n\r\n");
         c.Hold();
       },
       0},
      {"mid-upload", {"push", "s2", path("big")}, 64 << 10,
       [](FaultConn& c, SeenRequest& r) {
         if (!c.ReadHead(r)) return;
         c.Send("HTTP/1.1 100 Continue\r\n\r\n");
         // Reads 1 MiB of the 32 MiB body and then stops reading for 6 s, which is longer than the
         // 2 s stall time-out.
         r.body = c.ReadBody(1 << 20);
         c.Hold(6s);
       },
       1 << 20},
      {"after-the-whole-body", {"push", "s3", path("small")}, 0,
       [](FaultConn& c, SeenRequest& r) {
         if (!c.ReadHead(r)) return;
         c.Send("HTTP/1.1 100 Continue\r\n\r\n");
         r.body = c.ReadBody(std::stoul(r.Get("content-length")));
         c.Hold();
       },
       small.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({c.step}, c.rcvbuf);
    std::vector<std::string> args = c.args;
    // The options go right after the subcommand, before the id and the file. --retries 0 makes the
    // first stall final, so the timing covers a single attempt.
    args.insert(args.begin() + 1, {"--stall-timeout", "2", "--retries", "0"});
    auto started = std::chrono::steady_clock::now();
    RunResult r = RunClient(args, envFor(server));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status.code, 8) << r.err;
    EXPECT_NE(r.err.find("stalled"), std::string::npos) << r.err;
    // The stall time-out plus a second, and slack for a loaded machine.
    EXPECT_LT(took, 2s + 1s + 4s);
    // Aborting before 2 s would mean the client did not wait out the stall time-out.
    EXPECT_GE(took, 2s);
    auto seen = server.WaitForRequests(1);
    ASSERT_EQ(seen.size(), 1u);
    // bodyRead pins how far each upload got: 0 for the pull, 1 MiB mid-upload, and all of small
    // otherwise.
    EXPECT_EQ(seen[0].body.size(), c.bodyRead);
  }
  // Only the two inputs remain, so the stalled pull left neither out nor out.part.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"big", "small"}));
}

// The client must send Expect: 100-continue and wait. The 413 arrives before any continue, and the
// test expects zero body bytes of the 4 MiB (4194304) file to have been sent. The run exits 5.
TEST_F(ClientFaultsTest, TooLargeIsAnsweredBeforeTheBodyIsSent) {
  writeFile(path("f"), PatternBytes(4 << 20, 6));
  FaultServer server({[](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    c.Send(FaultServer::Answer(413, {"Connection: close"}, "artifact too large\n"));
    // Whatever arrives until the client closes is body sent despite the answer.
    r.body = c.ReadUntilClosed(10s);
  }});
  RunResult r = RunClient({"push", "big", path("f")}, envFor(server));
  EXPECT_EQ(r.status.code, 5) << r.err;
  auto seen = server.WaitForRequests(server.Connections());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Get("expect"), "100-continue");
  EXPECT_EQ(seen[0].Get("content-length"), std::to_string(4 << 20));
  EXPECT_EQ(seen[0].body.size(), 0u);
}

// Flipping bit 0x20 of byte 123456 keeps the size but changes the hash, while the headers still
// advertise the true digest.
TEST_F(ClientFaultsTest, CorruptedBytesAreDownloadedOnceMoreThenRefused) {
  const std::string data = PatternBytes(500000, 7);
  std::string damaged = data;
  damaged[123456] ^= 0x20;
  Step corrupt = [data, damaged](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    c.Send(FaultServer::Answer(200, {"ETag: " + etagOf(data), "Repr-Digest: " + ReprDigestOf(data)}, damaged));
  };
  {
    // With only the corrupt step, the test expects two connections: one fresh download from the
    // start, then a refusal with exit 4. No file, no .part and no stdout may remain.
    FaultServer server({corrupt});
    RunResult r = RunClient({"pull", "c1", path("out")}, envFor(server));
    EXPECT_EQ(r.status.code, 4) << r.err;
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_NE(r.err.find("downloading once more from the start"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: c1: the bytes received hash to"), std::string::npos) << r.err;
    EXPECT_TRUE(ListDir(dir.path()).empty()) << "no FILE and no FILE.part";
    EXPECT_EQ(r.out, "");
  }
  {
    // If the second download is good, the earlier mismatch must not fail the run.
    FaultServer server({corrupt, serveWhole(data)});
    RunResult r = RunClient({"pull", "c2", path("out")}, envFor(server));
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(readFile(path("out")) == data);
  }
}

// The 3 MiB body comes from stdin, which cannot be read twice. Both recorded bodies matching data
// shows the whole upload was sent again after the 500, with the same digest and content type.
TEST_F(ClientFaultsTest, PushFromStandardInputIsSentAgainAfterAServerError) {
  const std::string data = PatternBytes(3 << 20, 8);
  FaultServer server({takeUpload(500), takeUpload(201)});
  RunResult r = RunClient({"push", "--content-type", "application/x-tar", "p1", "-"}, envFor(server), data);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "sha256:" + HexDigestOf(data) + "\n");
  auto seen = server.WaitForRequests(server.Connections());
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.target, "/artifact?id=p1");
    EXPECT_TRUE(s.body == data) << s.body.size();
    EXPECT_EQ(s.Get("repr-digest"), ReprDigestOf(data));
    EXPECT_EQ(s.Get("content-type"), "application/x-tar");
  }
}

// file is captured by value for use inside the server step.
TEST_F(ClientFaultsTest, AFileThatChangesWhileItIsSentIsRefused) {
  const std::string data = PatternBytes(2 << 20, 9);
  const std::string file = path("f");
  writeFile(file, data);
  FaultServer server({[file](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    // The client hashed the file already; change one byte, keep the size.
    {
      // The byte is changed after the head arrives and before 100 Continue, so the client has
      // already hashed the old content. The size stays the same, so only the bytes reveal the
      // change.
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(10);
      f.put('!');
    }
    c.Send("HTTP/1.1 100 Continue\r\n\r\n");
    // Reads whatever body arrives until the client closes, allowing up to 10 s.
    r.body = c.ReadUntilClosed(10s);
  }});
  RunResult r = RunClient({"push", "ch", file}, envFor(server));
  EXPECT_EQ(r.status.code, 4) << r.err;
  EXPECT_NE(r.err.find("changed while it was sent"), std::string::npos) << r.err;
  auto seen = server.WaitForRequests(server.Connections());
  ASSERT_EQ(seen.size(), 1u);
  // The client must stop short of the full body once it sees the change, so the server never gets
  // a complete upload.
  EXPECT_LT(seen[0].body.size(), data.size()) << "the last bytes were held back";
}

TEST_F(ClientFaultsTest, InterruptRemovesThePartFile) {
  FaultServer server({[](FaultConn& c, SeenRequest& r) {
    if (!c.ReadHead(r)) return;
    // The head promises 10,000,000 bytes and only 65536 are sent. The client is left mid-download
    // with a .part file.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nETag: \"x\"\r\n\r\n" + std::string(65536, 'x'));
    c.Hold();
  }});
  auto client = ClientProcess::Start({"pull", "i1", path("out")}, envFor(server));
  ASSERT_NE(client, nullptr);
  const std::string part = path("out.part");
  struct stat st {};
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls for up to 20 s until out.part holds exactly the 65536 bytes sent.
  while (!(stat(part.c_str(), &st) == 0 && st.st_size == 65536) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Checked after the loop so a timeout fails here instead of signalling a client that has not yet
  // written the file.
  ASSERT_EQ(st.st_size, 65536);
  // The partial file must be readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  client->Signal(SIGINT);
  RunResult r = client->Wait(20s);
  ASSERT_TRUE(r.status.exited);
  // The run must exit 130, and the empty directory shows the .part file was removed on SIGINT.
  EXPECT_EQ(r.status.code, 130) << r.err;
  EXPECT_NE(r.err.find("error: i1: interrupted by SIGINT"), std::string::npos) << r.err;
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST_F(ClientFaultsTest, BearerTokenIsSentAndNeverPrinted) {
  const std::string secret = "s3cr3t-t0ken";
  // The token file ends in a newline. The exact Authorization check below requires the client to
  // strip it.
  writeFile(path("token"), secret + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"environment", {"pull", "-v", "t1", path("out")}, {{"TOLVANE_TOKEN", secret}}},
      {"file", {"pull", "-v", "--token-file", path("token"), "t1", path("out")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server({answerWith(401, "unauthorized")});
    auto env = envFor(server);
    // Case variables are added to the TOLVANE_URL map, overriding it on a clash.
    for (auto& [k, v] : c.env) env[k] = v;
    RunResult r = RunClient(c.args, env);
    EXPECT_EQ(r.status.code, 7) << r.err;
    // A 401 is not retried, so one connection is expected.
    EXPECT_EQ(server.Connections(), 1);
    auto seen = server.WaitForRequests(server.Connections());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Get("authorization"), "Bearer " + secret);
    EXPECT_NE(r.err.find("authentication"), std::string::npos) << r.err;
    // With -v the request is traced on stderr, yet the secret must appear nowhere in that output.
    EXPECT_NE(r.err.find("> GET "), std::string::npos) << "-v traces the request";
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tolvane::testing
