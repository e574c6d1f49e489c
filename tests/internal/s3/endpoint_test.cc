// Endpoint URLs: what is accepted, and the Host header and base each gives.
#include "internal/s3/endpoint.h"

#include <gtest/gtest.h>

namespace tolvane::s3 {
namespace {

TEST(EndpointTest, AcceptedUrls) {
  const struct {
    std::string url, base, host;
  } rows[] = {
      {"http://127.0.0.1:7480", "http://127.0.0.1:7480", "127.0.0.1:7480"},
      {"http://127.0.0.1:7480/", "http://127.0.0.1:7480", "127.0.0.1:7480"},
      {"HTTPS://S3.Example.test:443", "https://s3.example.test:443", "s3.example.test"},
      {"http://store:80", "http://store:80", "store"},
      {"https://store:80", "https://store:80", "store:80"},
      {"http://[::1]:9000", "http://[::1]:9000", "[::1]:9000"},
  };
  for (const auto& row : rows) {
    Result<Endpoint> e = ParseEndpoint(row.url);
    ASSERT_FALSE(e.err) << row.url << ": " << e.err.Text();
    EXPECT_EQ(e.value.base(), row.base) << row.url;
    EXPECT_EQ(e.value.hostHeader(), row.host) << row.url;
  }
}

TEST(EndpointTest, RefusedUrls) {
  for (const char* url : {"", "127.0.0.1:7480", "ftp://h:21", "http://h", "http://:80", "http://h:0",
                          "http://h:65536", "http://h:x", "http://h:80/bucket", "http://user:pw@h:80",
                          "http://h:80?x", "http://[::1]", "http://h_ b:80"}) {
    Result<Endpoint> e = ParseEndpoint(url);
    EXPECT_TRUE(e.err) << url;
    // A password in the URL is never repeated back.
    EXPECT_EQ(e.err.Text().find("pw"), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace tolvane::s3
