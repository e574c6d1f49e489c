// A large body of known length has its disk space taken before the copy:
// asked for once with the declared length, never for a small body of a new
// id (an overwrite's is) or one of unknown length, and the outcome of the upload is the same whether the
// reservation succeeds, fails or is followed by a body cut short, which
// leaves nothing behind and the previous artifact as it was.
#include "service/store.h"
#include "service/store_seams.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr int64_t mebibyte = 1 << 20;

// A body handed out in reads of at most 100,000 bytes, which knows its
// length when declared is set, and fails once failAfter bytes are out.
class declaredBody : public io::Reader {
 public:
  declaredBody(std::string data, std::optional<uint64_t> declared, size_t failAfter = SIZE_MAX)
      : data(std::move(data)), declared(declared), failAfter(failAfter) {}
  io::ReadResult Read(char* buf, size_t len) override {
    if (pos >= failAfter) return {0, NewError("client gone")};
    size_t n = std::min({len, data.size() - pos, size_t{100000}, failAfter - pos});
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return {n, Error()};
  }
  std::optional<uint64_t> Remaining() const override {
    if (!declared) return std::nullopt;
    return *declared - pos;
  }

 private:
  std::string data;
  std::optional<uint64_t> declared;
  size_t failAfter;
  size_t pos = 0;
};

// Records each reservation and the bytes written before it; fails it with
// allocateErr when set, passing every step to the real file system.
class recordingFileSystem : public StoreFileSystemWrapper {
 public:
  struct reservation {
    int64_t size;
    int64_t writtenBefore;
  };
  std::vector<reservation> reservations;
  int allocateErr = 0;

  Error Allocate(io::File& file, const std::string& path, int64_t size) override {
    reservations.push_back({size, written});
    if (allocateErr != 0) return MakePathError("fallocate", path, allocateErr);
    return target().Allocate(file, path, size);
  }
  Error Write(io::File& file, const std::string& path, const char* data, size_t len) override {
    written += static_cast<int64_t>(len);
    return target().Write(file, path, data, len);
  }

 private:
  int64_t written = 0;
};

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 4099);
  return s;
}

std::string contents(Store& store, const std::string& id) {
  Store::GetResult got = store.Get(id);
  if (!got.found) return "<missing>";
  std::string out;
  char buf[65536];
  for (;;) {
    io::ReadResult r = got.file.Read(buf, sizeof buf);
    out.append(buf, r.value);
    if (r.err || r.value == 0) return out;
  }
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(StoreAllocateTest, LargeBodiesOfKnownLengthAreReservedOnceBeforeTheCopy) {
  struct row {
    const char* name;
    size_t size;
    bool declared;
    int allocateErr;
    std::vector<int64_t> wantReserved;
  };
  const std::vector<row> rows = {
      {"large, declared", size_t{3 * mebibyte + 17}, true, 0, {3 * mebibyte + 17}},
      {"exactly the smallest size reserved", size_t{mebibyte}, true, 0, {mebibyte}},
      {"just below it", size_t{mebibyte - 1}, true, 0, {}},
      {"small, declared", 4096, true, 0, {}},
      {"large, length unknown", size_t{3 * mebibyte}, false, 0, {}},
      {"reservation refused: no space", size_t{2 * mebibyte}, true, ENOSPC, {2 * mebibyte}},
      {"reservation refused: not supported", size_t{2 * mebibyte}, true, EOPNOTSUPP, {2 * mebibyte}},
  };
  // Over an existing id every body of known length is reserved, small ones
  // too, so that the rename over the old file need not flush the new one.
  const std::vector<row> overwrites = {
      {"overwrite, small, declared", 4096, true, 0, {4096}},
      {"overwrite, one byte", 1, true, 0, {1}},
      {"overwrite, empty", 0, true, 0, {}},
      {"overwrite, length unknown", 4096, false, 0, {}},
      {"overwrite, reservation refused", 4096, true, ENOSPC, {4096}},
  };
  for (const bool overwrite : {false, true}) {
    for (const row& r : overwrite ? overwrites : rows) {
      SCOPED_TRACE(r.name);
      testing::TempDir dir;
      auto fs = std::make_shared<recordingFileSystem>();
      auto store = NewStoreWithSeams(dir.path(), 1h, StoreSeams{fs, {}, {}});
      const std::string earlierBytes = overwrite ? "earlier" : "";
      if (overwrite) {
        declaredBody earlier(earlierBytes, std::nullopt);
        ASSERT_TRUE(store->Put("a", earlier, "text/plain").err.ok());
      }
      fs->allocateErr = r.allocateErr;
      const std::string data = patterned(r.size);
      declaredBody body(data, r.declared ? std::optional<uint64_t>(r.size) : std::nullopt);
      Store::PutResult put = store->Put("a", body, "application/octet-stream");
      ASSERT_TRUE(put.err.ok()) << put.err.Text();
      EXPECT_EQ(put.value, static_cast<int64_t>(r.size));
      std::vector<int64_t> reserved;
      for (const auto& res : fs->reservations) {
        reserved.push_back(res.size);
        // Nothing of this body was written before (the earlier one was).
        EXPECT_EQ(res.writtenBefore, static_cast<int64_t>(earlierBytes.size()));
      }
      EXPECT_EQ(reserved, r.wantReserved);
      EXPECT_TRUE(contents(*store, "a") == data);
      // The file's size is the bytes written, reservation or not.
      EXPECT_EQ(fileSize(dir.path() + "/a"), static_cast<int64_t>(r.size));
      EXPECT_EQ(tolvane::testing::ListDir(dir.path()), std::vector<std::string>{"a"});
    }
  }
}

TEST(StoreAllocateTest, ABodyCutShortAfterItsReservationLeavesNothingBehind) {
  testing::TempDir dir;
  auto fs = std::make_shared<recordingFileSystem>();
  auto store = NewStoreWithSeams(dir.path(), 1h, StoreSeams{fs, {}, {}});
  const std::string before = patterned(size_t{2 * mebibyte});
  declaredBody first(before, before.size());
  ASSERT_TRUE(store->Put("a", first, "text/plain").err.ok());

  for (size_t cut : {size_t{0}, size_t{1}, size_t{3 * mebibyte / 2}, size_t{4 * mebibyte - 1}}) {
    SCOPED_TRACE("cut after " + std::to_string(cut));
    fs->reservations.clear();
    declaredBody body(patterned(size_t{4 * mebibyte}), uint64_t{4 * mebibyte}, cut);
    Store::PutResult put = store->Put("a", body, "text/plain");
    EXPECT_FALSE(put.err.ok());
    ASSERT_EQ(fs->reservations.size(), 1u);
    EXPECT_EQ(fs->reservations[0].size, 4 * mebibyte);
    // The temporary file is gone; the earlier artifact is whole.
    EXPECT_EQ(tolvane::testing::ListDir(dir.path()), std::vector<std::string>{"a"});
    EXPECT_TRUE(contents(*store, "a") == before);
    EXPECT_EQ(fileSize(dir.path() + "/a"), 2 * mebibyte);
  }
}

}  // namespace
}  // namespace tolvane
