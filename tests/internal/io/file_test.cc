// An owned descriptor read as a stream: bytes until a clean end, a failure
// as an error (never as an end), and ownership that moves, is given up or
// ends in a close exactly once.
#include "internal/io/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/io/reader.h"

namespace tolvane::io {
namespace {

// The two ends of a pipe, each owned by a File.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    in = File(fds[0]);
    out = File(fds[1]);
  }
  File in;
  File out;
};

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Reads r to its end or first failure in pieces of at most size bytes.
std::string drain(Reader& r, size_t size, ReadResult& last) {
  std::string got;
  char buf[64];
  for (;;) {
    last = r.Read(buf, size);
    got.append(buf, last.value);
    if (last.err || last.value == 0) return got;
  }
}

TEST(IoFile, ReadsBytesThenACleanEnd) {
  const std::string sent = "several pieces of a byte stream";
  for (size_t size : {size_t{1}, size_t{5}, size_t{64}}) {
    SCOPED_TRACE(size);
    Pipe p;
    ASSERT_EQ(write(p.out.fd(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(p.out.Close().ok());
    ReadResult last;
    EXPECT_EQ(drain(p.in, size, last), sent);
    EXPECT_TRUE(last.err.ok()) << last.err.Text();
    EXPECT_EQ(last.value, 0u);
    // The end stays the end.
    char c;
    ReadResult again = p.in.Read(&c, 1);
    EXPECT_EQ(again.value, 0u);
    EXPECT_TRUE(again.err.ok());
  }
}

// A read returns what has come so far rather than waiting to fill the
// buffer: the writer is still open here.
TEST(IoFile, ReadReturnsWhatHasArrived) {
  Pipe p;
  ASSERT_EQ(write(p.out.fd(), "abc", 3), 3);
  char buf[64];
  ReadResult r = p.in.Read(buf, sizeof buf);
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(std::string(buf, r.value), "abc");
}

TEST(IoFile, FailureIsAnErrorNotAnEnd) {
  // The writing end of a pipe cannot be read.
  Pipe p;
  ReadResult last;
  EXPECT_EQ(drain(p.out, 8, last), "");
  EXPECT_TRUE(last.err);
  EXPECT_EQ(ErrnoOf(last.err), EBADF) << last.err.Text();

  // Nor can a File that owns nothing.
  File none;
  EXPECT_FALSE(none.valid());
  char c;
  ReadResult r = none.Read(&c, 1);
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(ErrnoOf(r.err), EBADF) << r.err.Text();
}

TEST(IoFile, OwnershipMovesAndClosesOnce) {
  Pipe p;
  int fd = p.in.fd();
  File moved(std::move(p.in));
  EXPECT_FALSE(p.in.valid());
  EXPECT_EQ(p.in.fd(), -1);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_TRUE(isOpen(fd));

  // Assigning over a File closes what it held and takes the other's.
  int outFd = p.out.fd();
  moved = std::move(p.out);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(moved.fd(), outFd);
  EXPECT_FALSE(p.out.valid());

  // Assigning a File to itself keeps it open.
  File& same = moved;
  moved = std::move(same);
  EXPECT_EQ(moved.fd(), outFd);
  EXPECT_TRUE(isOpen(outFd));

  {
    File gone(std::move(moved));
  }
  EXPECT_FALSE(isOpen(outFd));
}

TEST(IoFile, ReleaseGivesUpTheDescriptor) {
  int fd;
  {
    Pipe p;
    fd = p.in.release();
    EXPECT_FALSE(p.in.valid());
    EXPECT_TRUE(p.in.Close().ok()) << "closing a File that owns nothing is no failure";
  }
  EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(close(fd), 0);
}

TEST(IoFile, CloseReportsAFailureAndLeavesTheFileEmpty) {
  Pipe p;
  int fd = p.in.fd();
  ASSERT_TRUE(p.out.Close().ok());
  EXPECT_FALSE(p.out.valid());
  EXPECT_TRUE(p.out.Close().ok()) << "a second Close has nothing to close";

  // A descriptor closed behind the File's back: its Close fails and the File
  // owns nothing afterwards.
  ASSERT_EQ(close(fd), 0);
  Error err = p.in.Close();
  EXPECT_EQ(ErrnoOf(err), EBADF) << err.Text();
  EXPECT_FALSE(p.in.valid());
}

}  // namespace
}  // namespace tolvane::io
