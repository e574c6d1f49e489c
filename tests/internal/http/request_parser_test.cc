// The request head parser over one end of a socket pair: the cost of a head
// grows with its size, not with the square of its field count.
#include "internal/http/request_parser.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

// The n-th name of four lower-case letters: "aaaa", "aaab", ...
std::string fieldName(size_t n) {
  std::string s(4, 'a');
  for (size_t i = 4; i-- > 0; n /= 26) s[i] = static_cast<char>('a' + n % 26);
  return s;
}

std::string headWithFields(size_t count) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (size_t i = 0; i < count; ++i) head += fieldName(i) + ":\r\n";
  return head + "\r\n";
}

// CPU time of the calling thread: time spent waiting for the processor on a
// busy machine does not count.
std::chrono::nanoseconds threadTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Parses head as received on a socket and looks every field up once;
// returns the processor time taken and checks what was parsed.
std::chrono::nanoseconds parseAndLookUp(const std::string& head, size_t fields) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&] {
    for (size_t off = 0; off < head.size();) {
      ssize_t n = send(fds[1], head.data() + off, head.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  Socket socket(fds[0], "local", "remote");
  auto start = threadTime();
  RequestParser parser;
  auto status = parser.ReadHead(socket);
  size_t found = 0;
  for (size_t i = 0; i < fields; ++i) found += parser.head().header.Has(fieldName(i)) ? 1 : 0;
  auto took = threadTime() - start;
  writer.join();
  close(fds[1]);
  EXPECT_EQ(status, RequestParser::HeadStatus::Ok);
  EXPECT_EQ(found, fields);
  EXPECT_EQ(parser.head().header.fields().size(), fields + 1);
  return took;
}

// A head of ~100,000 distinct empty fields fits below the size limit; ten
// times as many fields must cost about ten times as much, not a hundred.
// Processor time, and the fastest of a few runs of each, keep a busy
// machine's noise out.
TEST(HttpRequestParser, FieldsCostLinearTime) {
  constexpr size_t smallFields = 10000, largeFields = 100000;
  const std::string small = headWithFields(smallFields), large = headWithFields(largeFields);
  ASSERT_LT(large.size(), MaxHeadBytes);
  // Freed memory stays with the process, so that after the first round
  // both sizes run on memory already mapped: fresh pages cost the large
  // run page faults that the small one, reusing what it freed, never pays.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  auto bestSmall = std::chrono::nanoseconds::max(), bestLarge = bestSmall;
  for (int round = 0; round < 5; ++round) bestSmall = std::min(bestSmall, parseAndLookUp(small, smallFields));
  auto ratioOf = [&](std::chrono::nanoseconds largeTime) {
    return static_cast<double>(largeTime.count()) / static_cast<double>(bestSmall.count());
  };
  // More rounds only while the ratio is in doubt, both sizes again each
  // time, so that a stretch of a busy machine slowing one of them is
  // measured away; a quadratic parser takes seconds a round and is plain
  // after one.
  for (int round = 0; round < 10; ++round) {
    bestLarge = std::min(bestLarge, parseAndLookUp(large, largeFields));
    if (ratioOf(bestLarge) < 30.0 || ratioOf(bestLarge) > 100.0) break;
    bestSmall = std::min(bestSmall, parseAndLookUp(small, smallFields));
  }
  double ratio = ratioOf(bestLarge);
  RecordProperty("ratio", std::to_string(ratio));
  std::printf("10,000 fields: %.2f ms, 100,000 fields: %.2f ms, ratio %.1f\n", bestSmall.count() / 1e6,
              bestLarge.count() / 1e6, ratio);
  EXPECT_LT(ratio, 30.0);
}

}  // namespace
}  // namespace tolvane::http
