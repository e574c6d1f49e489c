// Error values: texts, wrapping, and searching a chain of causes.
#include "internal/errors/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(none.Unwrap());
}

TEST(ErrorTest, PathErrorTextAndCause) {
  Error err = MakePathError("open", "/srv/x.tmp-1", ENOENT);
  EXPECT_EQ(err.Text(), "open /srv/x.tmp-1: no such file or directory");
  EXPECT_EQ(ErrnoOf(err), ENOENT);
  const ErrnoError* cause = As<ErrnoError>(err);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->number(), ENOENT);
  EXPECT_EQ(cause->Text(), "no such file or directory");
}

TEST(ErrorTest, SearchesTheWholeChain) {
  Error sentinel = NewError("closed");
  Error wrapped = WrapError("outer: middle", WrapError("middle", MakePathError("rename", "a b", EACCES)));
  EXPECT_EQ(wrapped.Text(), "outer: middle");
  EXPECT_EQ(ErrnoOf(wrapped), EACCES);
  EXPECT_NE(As<PathError>(wrapped), nullptr);
  EXPECT_FALSE(Is(wrapped, sentinel));
  EXPECT_TRUE(Is(WrapError("x", WrapError("y", sentinel)), sentinel));
  // Equal texts are not the same error.
  EXPECT_FALSE(Is(NewError("closed"), sentinel));
}

TEST(ErrorTest, ReasonsAreLowerCase) {
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
}

}  // namespace
}  // namespace tolvane
