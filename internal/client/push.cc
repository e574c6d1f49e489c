// push: the file is hashed, then sent with its length and its digest, so
// the service keeps it only if every byte arrived as read; a file that
// changes between the two reads is refused before its last bytes go.
// Standard input (and anything else that cannot be read twice) is spooled
// to an unnamed temporary file first, so that retries can send it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/client/commands.h"
#include "internal/client/interrupt.h"
#include "internal/digest/digest_field.h"
#include "internal/errors/error.h"

namespace tolvane::client {
namespace {

constexpr size_t readSize = 256 * 1024;

struct source {
  int fd = -1;
  int64_t size = 0;
  std::optional<digest::Sha256Sum> sum;  // known before sending
  ~source() {
    if (fd >= 0) close(fd);
  }
};

// A file of its own in TMPDIR that no name points to: it goes when closed.
int unnamedTempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir && *dir ? dir : "/tmp";
  int fd = open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string pattern = d + "/tolvane-push-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.data());
  return fd;
}

// Copies in to a temporary file, hashing on the way. Err is set for a
// local failure; an interrupt stops it with no error.
Error spool(int in, source& s) {
  s.fd = unnamedTempFile();
  if (s.fd < 0) return WrapError("cannot create a temporary file for standard input", MakeErrno(errno));
  digest::Sha256 hash;
  std::vector<char> buf(readSize);
  for (;;) {
    if (Interrupted() != 0) return Error();
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WrapError("cannot read standard input", MakeErrno(errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(s.fd, buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return WrapError("cannot spool standard input to a temporary file", MakeErrno(errno));
      off += w;
    }
    if (Error err = hash.Update(buf.data(), n)) return err;
    s.size += n;
  }
  Result<digest::Sha256Sum> sum = hash.Final();
  if (sum.err) return sum.err;
  s.sum = sum.value;
  return Error();
}

Error hashFile(source& s) {
  digest::Sha256 hash;
  std::vector<char> buf(readSize);
  for (int64_t off = 0; off < s.size;) {
    if (Interrupted() != 0) return Error();
    ssize_t n = pread(s.fd, buf.data(), std::min<int64_t>(buf.size(), s.size - off), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WrapError("cannot read the file", MakeErrno(errno));
    if (n == 0) return NewError("the file shrank while it was hashed");
    if (Error err = hash.Update(buf.data(), n)) return err;
    off += n;
  }
  Result<digest::Sha256Sum> sum = hash.Final();
  if (sum.err) return sum.err;
  s.sum = sum.value;
  return Error();
}

// What one attempt's reading found.
struct reading {
  int64_t offset = 0;
  digest::Sha256 hash;
  std::optional<digest::Sha256Sum> sum;  // once the last byte was read
  bool changed = false;
  Error err;
};

}  // namespace

int RunPush(Session& s) {
  const Options& o = s.options;
  source src;
  if (o.path == "-") {
    if (Error err = spool(STDIN_FILENO, src)) return s.Fail(ExitCode::LocalFile, err.Text(), 0);
  } else {
    src.fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) return s.Fail(ExitCode::LocalFile, "cannot open " + o.path + ": " + ErrnoText(errno), 0);
    struct stat st {};
    if (fstat(src.fd, &st) != 0) return s.Fail(ExitCode::LocalFile, "cannot stat " + o.path + ": " + ErrnoText(errno), 0);
    if (S_ISDIR(st.st_mode)) return s.Fail(ExitCode::LocalFile, o.path + " is a directory", 0);
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device: read once, into the spool.
      int in = src.fd;
      src.fd = -1;
      Error err = spool(in, src);
      close(in);
      if (err) return s.Fail(ExitCode::LocalFile, err.Text(), 0);
    } else {
      src.size = st.st_size;
      if (!o.noVerify) {
        if (Error err = hashFile(src)) return s.Fail(ExitCode::LocalFile, o.path + ": " + err.Text(), 0);
      }
    }
  }
  if (Interrupted() != 0) return s.Interrupt();

  s.progress.Start(src.size, std::chrono::steady_clock::now());
  std::vector<std::string> headers = {"Content-Type: " + o.contentType, "Expect: 100-continue",
                                      "Want-Repr-Digest: sha-256=1"};
  if (src.sum && !o.noVerify) headers.push_back("Repr-Digest: " + digest::DigestFieldValue(*src.sum));

  for (int n = 1;; ++n) {
    reading r;
    Exchange ex;
    ex.method = "POST";
    ex.url = s.artifactURL;
    ex.headers = headers;
    ex.uploadSize = src.size;
    ex.readBody = [&](char* buf, size_t len) -> std::optional<size_t> {
      const int64_t want = std::min<int64_t>(len, src.size - r.offset);
      if (want == 0) return 0;
      ssize_t got;
      do {
        got = pread(src.fd, buf, want, r.offset);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        r.err = WrapError("cannot read " + o.path, MakeErrno(errno));
        return std::nullopt;
      }
      if (got == 0) {
        r.changed = true;
        return std::nullopt;
      }
      if (Error err = r.hash.Update(buf, got)) {
        r.err = err;
        return std::nullopt;
      }
      r.offset += got;
      if (r.offset == src.size) {
        // The last bytes: held back unless they are the bytes hashed
        // before, and the file did not grow meanwhile.
        Result<digest::Sha256Sum> sum = r.hash.Final();
        r.sum = sum.value;
        struct stat st {};
        const bool grew = fstat(src.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size != src.size;
        if (sum.err || grew || (src.sum && *src.sum != sum.value)) {
          r.changed = !sum.err;
          r.err = sum.err;
          return std::nullopt;
        }
      }
      return static_cast<size_t>(got);
    };
    ex.onProgress = [&](int64_t, int64_t up) {
      s.progress.Update(up, src.size, std::chrono::steady_clock::now());
    };
    Outcome out = Perform(s.curl, s.transport, ex);
    if (out.interrupted || Interrupted() != 0) return s.Interrupt();
    if (r.changed) return s.Fail(ExitCode::Integrity, o.path + " changed while it was sent; the service kept nothing", n);
    if (r.err) return s.Fail(ExitCode::LocalFile, r.err.Text(), n);

    const long status = out.answer.status;
    if (out.code == CURLE_OK && out.answered && status >= 200 && status < 300) {
      const digest::Sha256Sum sent = src.sum ? *src.sum : r.sum ? *r.sum : digest::Sha256Of("").value;
      digest::Sha256Member stored = digest::ParseDigestField(out.answer.reprDigest);
      if (stored.state == digest::Sha256Member::State::Valid && stored.sum != sent) {
        return s.Fail(ExitCode::Integrity, "the service stored " + DigestText(stored.sum) + ", not the " + DigestText(sent) + " sent", n);
      }
      s.progress.Update(src.size, src.size, std::chrono::steady_clock::now());
      s.progress.Finish(std::chrono::steady_clock::now());
      std::printf("%s\n", DigestText(sent).c_str());
      std::fflush(stdout);
      return 0;
    }
    Verdict v = Judge(out);
    std::string why;
    if (!s.Retry(v, out, n, why)) {
      if (Interrupted() != 0) return s.Interrupt();
      return s.Fail(v.code, v.cause, n, why);
    }
  }
}

}  // namespace tolvane::client
