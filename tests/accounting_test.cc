// An upload's budget passes the body on as it is: what is left of a
// declared length is what the stream underneath says, read by read.
#include "service/accounting.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// A body that says how much of it is left, or that it does not know.
class countingBody : public io::Reader {
 public:
  countingBody(size_t size, bool declared) : left(size), declared(declared) {}
  io::ReadResult Read(char* buf, size_t len) override {
    size_t n = std::min(len, left);
    std::fill(buf, buf + n, 'b');
    left -= n;
    return {n, Error()};
  }
  std::optional<uint64_t> Remaining() const override {
    return declared ? std::optional<uint64_t>(left) : std::nullopt;
  }

 private:
  size_t left;
  bool declared;
};

TEST(UploadBudgetTest, BodyTellsWhatTheStreamUnderneathKnowsIsLeft) {
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared length" : "chunked");
    countingBody body(10000, declared);
    UploadBudget budget(UploadLimits{}, declared ? 10000 : -1);
    ASSERT_EQ(budget.Admit(), Refusal::None);
    io::Reader& wrapped = budget.Body(body);
    char buf[4096];
    for (;;) {
      EXPECT_EQ(wrapped.Remaining(), body.Remaining());
      if (declared) {
        EXPECT_NE(wrapped.Remaining(), std::nullopt);
      }
      io::ReadResult r = wrapped.Read(buf, sizeof buf);
      ASSERT_TRUE(r.err.ok());
      if (r.value == 0) break;
    }
    EXPECT_EQ(wrapped.Remaining(), declared ? std::optional<uint64_t>(0) : std::nullopt);
  }
}

}  // namespace
}  // namespace tolvane
