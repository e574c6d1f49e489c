// An expiry timer carries its own copy of the id, kept inline when short
// and on the heap when long: every id length the endpoints accept expires
// its own artifact, copies of the callback keep the id after the original
// goes, and a replaced upload's late callback leaves the id's new upload.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service/store.h"
#include "service/store_seams.h"
#include "tests/support/hand_fired_timers.h"
#include "tests/support/response_recorder.h"
#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::StringReader;

// Hands the timers a copy of each callback and destroys the original, as a
// timer source that keeps its callbacks in copyable wrappers does.
class copyingTimers : public StoreTimers {
 public:
  explicit copyingTimers(std::shared_ptr<testing::HandFiredTimers> target) : target(std::move(target)) {}
  std::unique_ptr<StoreTimer> NewTimer(StoreExpiry expiry) override {
    std::unique_ptr<StoreExpiry> original = std::make_unique<StoreExpiry>(std::move(expiry));
    StoreExpiry copy(*original);
    original.reset();
    return target->NewTimer(std::move(copy));
  }
  std::chrono::nanoseconds Now() noexcept override { return target->Now(); }

 private:
  std::shared_ptr<testing::HandFiredTimers> target;
};

class StoreExpiryIdTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir = temp.path() + "/content";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::shared_ptr<StoreTimers> seam = timers;
    if (GetParam()) seam = std::make_shared<copyingTimers>(timers);
    store = NewStoreWithSeams(dir, 15min, StoreSeams{nullptr, nullptr, seam});
  }

  void put(const std::string& id, const std::string& body) {
    StringReader reader(body);
    ASSERT_TRUE(store->Put(id, reader, "text/plain").err.ok());
  }
  bool onDisk(const std::string& id) const { return ::access((dir + "/" + id).c_str(), F_OK) == 0; }

  testing::TempDir temp;
  std::string dir;
  std::shared_ptr<testing::HandFiredTimers> timers = std::make_shared<testing::HandFiredTimers>();
  std::unique_ptr<Store> store;
};

// Around the length kept inline (23), the standard library's own inline
// length (15) and the longest valid id (128).
const size_t idLengths[] = {1, 10, 15, 16, 23, 24, 64, 128};

std::string idOf(size_t length, char fill) {
  std::string id(length, fill);
  id[0] = 'x';  // ids of one length differ in every other character
  return id;
}

TEST_P(StoreExpiryIdTest, EachTimerExpiresItsOwnIdOfEveryLength) {
  for (size_t length : idLengths) put(idOf(length, 'a'), "first");
  for (size_t length : idLengths) put(idOf(length, 'b'), "second");
  timers->RunPending();
  for (size_t length : idLengths) {
    SCOPED_TRACE(length);
    for (char fill : {'a', 'b'}) {
      EXPECT_FALSE(store->Get(idOf(length, fill)).found);
      EXPECT_FALSE(onDisk(idOf(length, fill)));
    }
  }
}

TEST_P(StoreExpiryIdTest, LateCallbackOfAReplacedUploadLeavesTheNewOne) {
  for (size_t length : idLengths) put(idOf(length, 'c'), "old");
  timers->StartPending();  // the old uploads' callbacks can no longer be stopped
  for (size_t length : idLengths) put(idOf(length, 'c'), "new");
  timers->RunStarted();
  for (size_t length : idLengths) {
    SCOPED_TRACE(length);
    EXPECT_TRUE(store->Get(idOf(length, 'c')).found);
    EXPECT_TRUE(onDisk(idOf(length, 'c')));
  }
  timers->RunPending();
  for (size_t length : idLengths) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(store->Get(idOf(length, 'c')).found);
    EXPECT_FALSE(onDisk(idOf(length, 'c')));
  }
}

INSTANTIATE_TEST_SUITE_P(Callback, StoreExpiryIdTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Copied") : std::string("Moved");
                         });

}  // namespace
}  // namespace tolvane
