// Which passed socket becomes which listener, and which hand-overs are
// refused.
#include "service/socket_activation.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

// Each row passes one /dev/null descriptor per name, and indexOf maps the chosen descriptors back
// to row positions. A single socket becomes the API listener whatever its name, unless it is named
// admin. In the pairs accepted here, api or tolvane.socket goes with admin, in either order.
// Duplicates and any other names are refused, naming LISTEN_FDS, with activated false. No sockets
// at all succeeds with activated false.
TEST(SocketActivationTest, SelectListeners) {
  const struct {
    std::vector<std::string> names;
    bool ok;
    int api, admin;  // index into names; -1: none
  } table[] = {
      {{}, true, -1, -1},
      {{"unknown"}, true, 0, -1},
      {{"tolvane.socket"}, true, 0, -1},
      {{"api"}, true, 0, -1},
      {{"api", "admin"}, true, 0, 1},
      {{"admin", "api"}, true, 1, 0},
      {{"tolvane.socket", "admin"}, true, 0, 1},
      {{"admin"}, false, -1, -1},
      {{"api", "api"}, false, -1, -1},
      {{"admin", "admin", "api"}, false, -1, -1},
      {{"api", "other"}, false, -1, -1},
      {{"one", "two"}, false, -1, -1},
      {{"one", "two", "admin"}, false, -1, -1},
  };
  for (const auto& c : table) {
    std::string shown;
    for (const std::string& n : c.names) shown += "[" + n + "]";
    std::vector<activation::PassedSocket> passed;
    std::map<int, int> indexOf;  // descriptor -> index into names
    for (size_t i = 0; i < c.names.size(); ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      indexOf[fd] = static_cast<int>(i);
      passed.push_back({io::File(fd), c.names[i]});
    }
    ActivatedListeners got = SelectListeners(std::move(passed));
    EXPECT_EQ(!got.failure.err, c.ok) << shown << ": " << got.failure.err.Text();
    if (!c.ok) {
      EXPECT_EQ(got.failure.name, "LISTEN_FDS") << shown;
      EXPECT_FALSE(got.activated) << shown;
      continue;
    }
    EXPECT_EQ(got.activated, c.api >= 0) << shown;
    EXPECT_EQ(got.api.valid() ? indexOf.at(got.api.fd()) : -1, c.api) << shown;
    EXPECT_EQ(got.admin.valid() ? indexOf.at(got.admin.fd()) : -1, c.admin) << shown;
  }
}

}  // namespace
}  // namespace tolvane
