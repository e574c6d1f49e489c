// The file-system helpers used at start-up: lexical paths, removal of a
// tree, creation of a directory chain, and the texts of their errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/errors/error.h"
#include "internal/fs/path.h"
#include "internal/fs/tree.h"
#include "tests/support/temp_dir.h"

namespace tolvane::fs {
namespace {

struct PathCase {
  std::string in, want;
};

TEST(FsCleanPath, Table) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///", "/"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/../ghi", "abc/ghi"},
      {"abc/def/..", "abc"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"../abc/..", ".."},
      {"abc/../../def", "../def"},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/../../def", "/def"},
      {"abc/./../def", "def"},
      {"./../abc", "../abc"},
      {"..abc/.d", "..abc/.d"},
  };
  for (const PathCase& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
}

TEST(FsJoinPath, Table) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/srv/data/", "content", "/srv/data/content"},
      {"/srv/data", "content", "/srv/data/content"},
      {".", "content", "content"},
      {"./data//", "content", "data/content"},
      {"data/..", "content", "content"},
      {"/", "content", "/content"},
      {"..", "content", "../content"},
      {"", "content", "content"},
      {"a", "", "a"},
      {"a/", "", "a"},
      {"", "", ""},
      {"a", "../b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.a, c.b), c.want) << "JoinPath(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

// The system's error number of a PathError, 0 for other errors.
int pathErrno(const Error& err) {
  const PathError* p = As<PathError>(err);
  return p ? p->number() : 0;
}

// A fresh directory per test, removed afterwards with the standard library.
class FsTree : public ::testing::Test {
 protected:

  std::string P(const std::string& rel) const { return root + "/" + rel; }
  void File(const std::string& rel, const std::string& text = "x") const {
    std::ofstream(P(rel)) << text;
    ASSERT_TRUE(exists(rel)) << rel;
  }
  void Dir(const std::string& rel) const { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
  bool exists(const std::string& rel) const {
    struct stat st;
    return lstat(P(rel).c_str(), &st) == 0;
  }

  tolvane::testing::TempDir temp;
  const std::string root = temp.path();
};

TEST_F(FsTree, RemoveAllRemovesWholeTree) {
  Dir("content");
  Dir("content/a");
  Dir("content/a/b");
  Dir("content/empty");
  File("content/f");
  File("content/a/g");
  File("content/a/b/.hidden");
  // Enough entries that a listing interleaved with deletion could skip some.
  for (int i = 0; i < 2000; ++i) File("content/a/n" + std::to_string(i));
  File("keep");

  EXPECT_TRUE(RemoveAll(P("content")).ok());
  EXPECT_FALSE(exists("content"));
  EXPECT_TRUE(exists("keep"));
}

TEST_F(FsTree, RemoveAllMissingPathIsNoError) {
  Error err = RemoveAll(P("missing"));
  EXPECT_TRUE(err.ok()) << err.Text();
  err = RemoveAll(P("missing/below/deeper"));
  EXPECT_TRUE(err.ok()) << err.Text();
}

TEST_F(FsTree, RemoveAllRemovesPlainFile) {
  File("content");
  EXPECT_TRUE(RemoveAll(P("content")).ok());
  EXPECT_FALSE(exists("content"));
}

TEST_F(FsTree, RemoveAllDoesNotFollowSymlinks) {
  Dir("outside");
  File("outside/precious");
  Dir("content");
  ASSERT_EQ(symlink(P("outside").c_str(), P("content/link").c_str()), 0);
  ASSERT_EQ(symlink(P("outside").c_str(), P("toplink").c_str()), 0);
  ASSERT_EQ(symlink(P("outside").c_str(), P("slashlink").c_str()), 0);

  EXPECT_TRUE(RemoveAll(P("content")).ok());
  EXPECT_TRUE(RemoveAll(P("toplink")).ok());
  // A trailing slash would make the system resolve the link.
  EXPECT_TRUE(RemoveAll(P("slashlink") + "/").ok());

  EXPECT_FALSE(exists("content"));
  EXPECT_FALSE(exists("toplink"));
  EXPECT_FALSE(exists("slashlink"));
  EXPECT_TRUE(exists("outside/precious"));
}

TEST_F(FsTree, RemoveAllTrailingSlashOnDirectory) {
  Dir("content");
  File("content/f");
  EXPECT_TRUE(RemoveAll(P("content") + "//").ok());
  EXPECT_FALSE(exists("content"));
}

TEST_F(FsTree, RemoveAllUnderRegularFileFails) {
  File("plain");
  Error err = RemoveAll(P("plain/sub"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "unlinkat " + P("plain/sub") + ": not a directory");
  EXPECT_EQ(pathErrno(err), ENOTDIR);
  EXPECT_TRUE(exists("plain"));
}

TEST_F(FsTree, RemoveAllRefusesDotElements) {
  Dir("content");
  File("content/f");
  for (const std::string& p : {P("content/."), P("content/.."), P("content") + "/./"}) {
    Error err = RemoveAll(p);
    EXPECT_EQ(err.Text(), "unlinkat " + p + ": invalid argument");
  }
  EXPECT_TRUE(exists("content/f"));
}

TEST_F(FsTree, RemoveAllPermissionDeniedNamesEntryAndGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only directory";
  Dir("content");
  Dir("content/locked");
  File("content/locked/f");
  File("content/other");
  ASSERT_EQ(chmod(P("content/locked").c_str(), 0500), 0);

  Error err = RemoveAll(P("content"));
  EXPECT_EQ(err.Text(), "unlinkat " + P("content/locked/f") + ": permission denied");
  EXPECT_EQ(pathErrno(err), EACCES);
  EXPECT_FALSE(exists("content/other"));
  EXPECT_TRUE(exists("content/locked/f"));
}

TEST_F(FsTree, RemoveAllUnlistableDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root may list any directory";
  Dir("content");
  Dir("content/closed");
  ASSERT_EQ(chmod(P("content/closed").c_str(), 0), 0);
  Error err = RemoveAll(P("content"));
  EXPECT_EQ(err.Text(), "openat " + P("content/closed") + ": permission denied");
}

TEST_F(FsTree, MkdirAllCreatesChainWithModeUnderUmask) {
  struct Case {
    mode_t mode, mask, want;
  } cases[] = {
      {0755, 022, 0755},
      {0777, 027, 0750},
      {0700, 022, 0700},
  };
  int n = 0;
  for (const Case& c : cases) {
    mode_t old = umask(c.mask);
    std::string base = "d" + std::to_string(n++);
    Error err = MkdirAll(P(base + "/data/content"), c.mode);
    umask(old);
    ASSERT_TRUE(err.ok()) << err.Text();
    for (const std::string& rel : {base, base + "/data", base + "/data/content"}) {
      struct stat st;
      ASSERT_EQ(stat(P(rel).c_str(), &st), 0) << rel;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << rel;
      EXPECT_EQ(st.st_mode & 07777, c.want) << rel << " mode " << std::oct << c.mode;
    }
  }
}

TEST_F(FsTree, MkdirAllAcceptsExistingDirectories) {
  Dir("data");
  File("data/keep");
  Dir("real");
  ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
  for (const std::string& p : {P("data"), P("data") + "/", root, std::string("/"), P("link"), P("link/sub")}) {
    Error err = MkdirAll(p, 0755);
    EXPECT_TRUE(err.ok()) << p << ": " << err.Text();
  }
  EXPECT_TRUE(exists("data/keep"));
  EXPECT_TRUE(exists("real/sub"));
}

TEST_F(FsTree, MkdirAllUnusualSpellings) {
  for (const char* rel : {"a//b///c/", "x/./y", "m/../n"}) {
    Error err = MkdirAll(P(rel), 0755);
    EXPECT_TRUE(err.ok()) << rel << ": " << err.Text();
  }
  EXPECT_TRUE(exists("a/b/c"));
  EXPECT_TRUE(exists("x/y"));
  EXPECT_TRUE(exists("n"));
}

TEST_F(FsTree, MkdirAllFileInTheWay) {
  File("plain");
  struct Case {
    std::string path, want;
  } cases[] = {
      {P("plain"), "mkdir " + P("plain") + ": not a directory"},
      {P("plain/content"), "mkdir " + P("plain") + ": not a directory"},
      {P("plain/a/b"), "mkdir " + P("plain") + ": not a directory"},
  };
  for (const Case& c : cases) {
    Error err = MkdirAll(c.path, 0755);
    EXPECT_EQ(err.Text(), c.want) << c.path;
    EXPECT_EQ(pathErrno(err), ENOTDIR) << c.path;
  }
  struct stat st;
  ASSERT_EQ(stat(P("plain").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FsTree, MkdirAllPermissionDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root may create in a read-only directory";
  Dir("ro");
  ASSERT_EQ(chmod(P("ro").c_str(), 0555), 0);
  Error err = MkdirAll(P("ro/a/b"), 0755);
  EXPECT_EQ(err.Text(), "mkdir " + P("ro/a") + ": permission denied");
}

}  // namespace
}  // namespace tolvane::fs
