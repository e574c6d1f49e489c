// Kept artifacts' attributes through the system's xattr calls.
#include "service/kept_attributes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <random>

namespace tolvane {

const Error ErrNoUserAttributes = NewError("the file system keeps no user extended attributes");

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Two lower-case digits per byte, high nibble first: byte 0x3c gives "3c", so a 32-byte sum gives
// 64 digits.
std::string hexOf(const digest::Sha256Sum& sum) {
  std::string out(sum.size() * 2, '0');
  for (size_t i = 0; i < sum.size(); ++i) {
    out[2 * i] = hexDigits[sum[i] >> 4];
    out[2 * i + 1] = hexDigits[sum[i] & 0xf];
  }
  return out;
}

// Only lower-case letters count, so a digest written in upper case reads back as invalid.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parseHex(const std::string& text, digest::Sha256Sum& out) {
  // A wrong length, such as 63 digits, fails before any byte is set.
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The text must be plain decimal digits read to its end: "12x", a sign or a value past the int64
// range all fail, and the nanoseconds are cut to the system clock's resolution.
bool parseTime(const std::string& text, std::chrono::system_clock::time_point& out) {
  int64_t ns = 0;
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
  return true;
}

// Reading one attribute: its value, or why not.
enum class readState { Ok, Missing, Failed };

readState readOne(const std::string& path, const char* name, std::string& value, int& number) {
  // No attribute is larger than the system's limit; one buffer per thread
  // serves every file of a start.
  thread_local char buf[XATTR_SIZE_MAX];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) {
    number = errno;
    // ENODATA means this attribute is absent and ENOTSUP that the file system keeps none; both
    // read as Missing, and every other errno as Failed with its number.
    if (number == ENODATA || number == ENOTSUP) return readState::Missing;
    return readState::Failed;
  }
  value.assign(buf, static_cast<size_t>(n));
  return readState::Ok;
}

}  // namespace

// The three are set in order and the first failure returns at once, so the ones set before it stay
// on the file.
Error WriteKeptAttributes(int fd, const std::string& path, const KeptAttributes& attrs) {
  const std::string digest = hexOf(attrs.digest);
  const std::string uploaded = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(attrs.uploaded.time_since_epoch()).count());
  const struct {
    const char* name;
    const std::string& value;
  } all[] = {{ContentTypeAttribute, attrs.contentType}, {Sha256Attribute, digest}, {UploadedAttribute, uploaded}};
  for (const auto& a : all) {
    if (::fsetxattr(fd, a.name, a.value.data(), a.value.size(), 0) != 0) {
      return MakePathError("setxattr", path, errno);
    }
  }
  return Error();
}

// Reading stops at the first attribute that is missing or fails; parsing happens only once all
// three are read, and a set err leaves state at Ok, so callers look at err first.
KeptAttributesResult ReadKeptAttributes(const std::string& path) {
  KeptAttributesResult r;
  std::string digest, uploaded;
  const struct {
    const char* name;
    std::string& value;
  } all[] = {{ContentTypeAttribute, r.value.contentType}, {Sha256Attribute, digest}, {UploadedAttribute, uploaded}};
  for (const auto& a : all) {
    int number = 0;
    switch (readOne(path, a.name, a.value, number)) {
      case readState::Ok:
        break;
      case readState::Missing:
        r.state = AttributesRead::Missing;
        return r;
      case readState::Failed:
        r.err = MakePathError("getxattr", path, number);
        return r;
    }
  }
  // Because of the short circuit, a bad digest skips parsing the time; either failure gives
  // Invalid.
  if (!parseHex(digest, r.value.digest) || !parseTime(uploaded, r.value.uploaded)) r.state = AttributesRead::Invalid;
  return r;
}

Error ProbeUserAttributes(const std::string& dir) {
  // Named as an upload's temporary file, so that a start that dies here
  // leaves nothing the next one would not sweep.
  std::random_device device;
  const std::string path = dir + "/probe.tmp-" + std::to_string(device());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return MakePathError("open", path, errno);
  int number = 0;
  if (::fsetxattr(fd, UploadedAttribute, "0", 1, 0) != 0) number = errno;
  ::close(fd);
  ::unlink(path.c_str());
  // Only ENOTSUP is wrapped, so that Is() finds ErrNoUserAttributes; any other errno comes back as
  // a plain setxattr path error.
  if (number == ENOTSUP) return WrapError(ErrNoUserAttributes.Text() + ": " + dir, ErrNoUserAttributes);
  if (number != 0) return MakePathError("setxattr", path, number);
  return Error();
}

}  // namespace tolvane
