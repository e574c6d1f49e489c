// The service manager's hand-over as the environment states it: whose
// sockets they are, how many, and what they are called.
#include "internal/activation/listen_fds.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::activation {
namespace {

TEST(ListenFdsTest, ParseListenEnv) {
  constexpr pid_t self = 4242;
  struct result {
    bool ok;
    std::vector<std::string> names;  // one per descriptor, from 3 on
  };
  const struct {
    const char *pid, *fds, *names;
    result want;
  } table[] = {
      {nullptr, nullptr, nullptr, {true, {}}},
      {"4242", nullptr, nullptr, {true, {}}},
      {nullptr, "1", nullptr, {true, {}}},
      {"4243", "2", "api:admin", {true, {}}},  // another process's sockets
      {"4242", "0", nullptr, {true, {}}},
      {"4242", "1", nullptr, {true, {"unknown"}}},
      {"4242", "2", nullptr, {true, {"unknown", "unknown"}}},
      {"4242", "2", "api:admin", {true, {"api", "admin"}}},
      {"4242", "1", "tolvane.socket", {true, {"tolvane.socket"}}},
      {"4242", "2", ":admin", {true, {"", "admin"}}},
      {"4242", "2", "api", {false, {}}},
      {"4242", "1", "api:admin", {false, {}}},
      {"4242", "x", nullptr, {false, {}}},
      {"4242", "-1", nullptr, {false, {}}},
      {"4242", "", nullptr, {false, {}}},
      {"4242", "99999999999", nullptr, {false, {}}},
      {"x", "1", nullptr, {false, {}}},
      {"0", "1", nullptr, {false, {}}},
      {"", "1", nullptr, {false, {}}},
  };
  for (const auto& c : table) {
    const std::string shown = std::string(c.pid ? c.pid : "(unset)") + " " + (c.fds ? c.fds : "(unset)") + " " +
                              (c.names ? c.names : "(unset)");
    Result<std::vector<ListenFd>> got = ParseListenEnv(c.pid, c.fds, c.names, self);
    EXPECT_EQ(!got.err, c.want.ok) << shown << ": " << got.err.Text();
    std::vector<std::string> names;
    for (size_t i = 0; i < got.value.size(); ++i) {
      EXPECT_EQ(got.value[i].fd, FirstListenFd + static_cast<int>(i)) << shown;
      names.push_back(got.value[i].name);
    }
    EXPECT_EQ(names, c.want.names) << shown;
  }
}

}  // namespace
}  // namespace tolvane::activation
