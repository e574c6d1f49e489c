// pull: the artifact goes to FILE.part (mode 0600) beside FILE and is
// renamed over FILE only once its digest is the one the service sent (and
// --expect-digest's); a cut is resumed from where it stopped with a range
// that holds only while the artifact is the same version (If-Range with
// the first answer's ETag), and the digest runs on across the resume. To
// standard output nothing can be taken back: a replaced artifact or a
// mismatch there ends the command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/client/commands.h"
#include "internal/client/interrupt.h"
#include "internal/digest/digest_field.h"

namespace tolvane::client {
namespace {

// The output: FILE.part, or standard output. Removes the part file when
// it goes unless Keep was called.
class sink {
 public:
  explicit sink(std::string path) : path(std::move(path)) {}
  ~sink() {
    if (partFd >= 0) close(partFd);
    if (!part.empty() && !kept) unlink(part.c_str());
  }
  bool toStdout() const { return path == "-"; }

  Error Open() {
    if (toStdout()) {
      fd = STDOUT_FILENO;
      return Error();
    }
    part = path + ".part";
    partFd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (partFd < 0) {
      int e = errno;
      part.clear();
      return MakePathError("open", path + ".part", e);
    }
    // An old part file keeps its mode through O_CREAT; this one may not.
    if (fchmod(partFd, 0600) != 0) return MakePathError("chmod", part, errno);
    fd = partFd;
    return Error();
  }

  // Starts the file again from nothing; standard output cannot.
  Error Restart() {
    if (ftruncate(fd, 0) != 0) return MakePathError("truncate", part, errno);
    if (lseek(fd, 0, SEEK_SET) != 0) return MakePathError("seek", part, errno);
    return Error();
  }

  Error Write(const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = write(fd, data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return toStdout() ? WrapError("cannot write to standard output", MakeErrno(errno)) : MakePathError("write", part, errno);
      data += n;
      len -= n;
    }
    return Error();
  }

  // Puts the verified part file in FILE's place.
  Error Commit() {
    if (toStdout()) return Error();
    // FILE gets the mode any new file gets; only the part file is private.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(partFd, 0666 & ~mask) != 0) return MakePathError("chmod", part, errno);
    int fdToClose = partFd;
    partFd = -1;
    if (close(fdToClose) != 0) return MakePathError("close", part, errno);
    if (rename(part.c_str(), path.c_str()) != 0) return MakePathError("rename", part, errno);
    kept = true;
    return Error();
  }

 private:
  std::string path, part;
  int fd = -1, partFd = -1;
  bool kept = false;
};

// The first byte of "bytes FIRST-LAST/TOTAL", and TOTAL ("*" is -1).
bool parseContentRange(const std::string& v, int64_t& first, int64_t& total) {
  long long a = 0, b = 0;
  char tail[32] = {0};
  if (std::sscanf(v.c_str(), "bytes %lld-%lld/%31s", &a, &b, tail) != 3) return false;
  first = a;
  total = tail[0] == '*' ? -1 : std::atoll(tail);
  return true;
}

// What the attempts so far have put into the sink.
struct download {
  int64_t offset = 0;          // bytes written and hashed
  int64_t total = -1;          // the artifact's length, once known
  std::string etag;            // the first answer's
  digest::Sha256Member served; // the digest the service sent
  digest::Sha256 hash;
  bool replaced = false;       // a 200 to a resume, on standard output
  bool badRange = false;       // a 206 that does not start where asked
  Error err;                   // a local failure

  Error Restart(sink& out) {
    offset = 0;
    total = -1;
    etag.clear();
    served = {};
    if (Error e = hash.Reset()) return e;
    return out.Restart();
  }
};

}  // namespace

int RunPull(Session& s) {
  const Options& o = s.options;
  sink out(o.path);
  if (Error err = out.Open()) return s.Fail(ExitCode::LocalFile, err.Text(), 0);

  download d;
  bool redownloaded = false;
  auto now = [] { return std::chrono::steady_clock::now(); };
  for (int n = 1;; ++n) {
    Exchange ex;
    ex.method = "GET";
    ex.url = s.artifactURL;
    ex.headers = {"Want-Repr-Digest: sha-256=1"};
    if (d.offset > 0 && d.etag.empty()) {
      // Nothing tells this version from the next: start again rather than splice.
      if (out.toStdout()) return s.Fail(ExitCode::Integrity, "cut off, and the answer had no ETag to resume against", n - 1);
      if (Error err = d.Restart(out)) return s.Fail(ExitCode::LocalFile, err.Text(), n - 1);
    }
    if (d.offset > 0) {
      ex.range = std::to_string(d.offset) + "-";
      ex.headers.push_back("If-Range: " + d.etag);
    }
    const int64_t asked = d.offset;
    ex.onAnswer = [&](const Answer& a) {
      if (a.status == 200) {
        if (asked > 0) {
          // The artifact is not the version the first bytes came from.
          if (out.toStdout()) {
            d.replaced = true;
            return false;
          }
          s.Warn("replaced since the first bytes came; downloading the new version from the start");
          if (Error err = d.Restart(out)) {
            d.err = err;
            return false;
          }
        }
        d.etag = a.etag;
        d.total = a.contentLength;
        d.served = digest::ParseDigestField(a.reprDigest);
        s.progress.Start(d.total, now());
        return true;
      }
      if (a.status == 206) {
        int64_t first = -1, total = -1;
        if (!parseContentRange(a.contentRange, first, total) || first != asked) {
          d.badRange = true;
          return false;
        }
        d.total = total;
        if (!a.reprDigest.empty()) d.served = digest::ParseDigestField(a.reprDigest);
        return true;
      }
      return true;
    };
    ex.onBody = [&](const char* data, size_t len) {
      if (Error err = out.Write(data, len)) {
        d.err = err;
        return false;
      }
      if (Error err = d.hash.Update(data, len)) {
        d.err = err;
        return false;
      }
      d.offset += static_cast<int64_t>(len);
      s.progress.Update(d.offset, d.total, now());
      return true;
    };
    Outcome res = Perform(s.curl, s.transport, ex);
    if (res.interrupted || Interrupted() != 0) return s.Interrupt();
    if (d.err) return s.Fail(ExitCode::LocalFile, d.err.Text(), n);
    if (d.replaced) {
      return s.Fail(ExitCode::Integrity, "the artifact was replaced during the pull to standard output; the bytes written are not one version", n);
    }

    const long status = res.answer.status;
    Verdict v;
    if (d.badRange) {
      // Never splice: the next attempt starts from the beginning.
      if (out.toStdout()) return s.Fail(ExitCode::Integrity, "the service answered another range than the one asked for", n);
      if (Error err = d.Restart(out)) return s.Fail(ExitCode::LocalFile, err.Text(), n);
      d.badRange = false;
      v = {true, ExitCode::Server, "the answer's range did not start at byte " + std::to_string(asked)};
    } else if (res.code == CURLE_OK && res.answered && (status == 200 || status == 206)) {
      if (d.total >= 0 && d.offset != d.total) {
        v = {true, ExitCode::Network, "the body ended at byte " + std::to_string(d.offset) + " of " + std::to_string(d.total)};
      } else {
        Result<digest::Sha256Sum> sum = d.hash.Final();
        if (sum.err) return s.Fail(ExitCode::LocalFile, sum.err.Text(), n);
        std::string mismatch;
        if (d.served.state == digest::Sha256Member::State::Valid && d.served.sum != sum.value) {
          mismatch = "the bytes received hash to " + DigestText(sum.value) + ", the service says " + DigestText(d.served.sum);
        } else if (o.expectDigest && *o.expectDigest != sum.value) {
          mismatch = "the artifact is " + DigestText(sum.value) + ", not the " + DigestText(*o.expectDigest) + " expected";
        }
        if (mismatch.empty()) {
          if (Error err = out.Commit()) return s.Fail(ExitCode::LocalFile, err.Text(), n);
          s.progress.Finish(now());
          if (!out.toStdout()) {
            std::printf("%s\n", DigestText(sum.value).c_str());
            std::fflush(stdout);
          }
          return 0;
        }
        // Damaged on the way: one more whole download tells. Bytes that
        // match the service's digest but not --expect-digest are the
        // artifact as stored, which a second download would not change.
        const bool servedMatches = d.served.state == digest::Sha256Member::State::Valid && d.served.sum == sum.value;
        if (redownloaded || out.toStdout() || servedMatches) return s.Fail(ExitCode::Integrity, mismatch, n);
        redownloaded = true;
        s.Warn(mismatch + "; downloading once more from the start");
        if (Error err = d.Restart(out)) return s.Fail(ExitCode::LocalFile, err.Text(), n);
        continue;
      }
    } else {
      v = Judge(res);
    }
    std::string why;
    if (!s.Retry(v, res, n, why)) {
      if (Interrupted() != 0) return s.Interrupt();
      return s.Fail(v.code, v.cause, n, why);
    }
  }
}

}  // namespace tolvane::client
