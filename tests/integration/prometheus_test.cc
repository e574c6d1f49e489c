// A real Prometheus scrapes the admin listener (every second, its own
// temporary storage, loopback only), and its query API must show what
// known traffic gives; promtool finds no problem in the exposition.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"
#include "tests/support/service.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tolvane::testing {
namespace {

using nlohmann::json;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

std::string urlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A Prometheus server as a child process, stopped when the object goes.
class prometheusServer {
 public:
  prometheusServer(const std::string& dir, int port, int target) : port(port) {
    std::ofstream(dir + "/prometheus.yml") << "global:\n"
                                              "  scrape_interval: 1s\n"
                                              "  evaluation_interval: 1s\n"
                                              "scrape_configs:\n"
                                              "  - job_name: tolvane\n"
                                              "    static_configs:\n"
                                              "      - targets: ['127.0.0.1:"
                                           << target << "']\n";
    std::vector<std::string> args = {"prometheus",
                                     "--config.file=" + dir + "/prometheus.yml",
                                     "--storage.tsdb.path=" + dir + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                     "--log.level=warn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid, "prometheus", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~prometheusServer() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  bool started() const { return pid > 0; }

  // The value of an instant query with one result, or nullopt.
  std::optional<double> Query(const std::string& expr) const {
    Response r = Roundtrip(port, MakeRequest("GET", "/api/v1/query?query=" + urlEncode(expr)));
    if (r.status != 200) return std::nullopt;
    json j = json::parse(r.body, nullptr, false);
    if (j.is_discarded() || j["status"] != "success") return std::nullopt;
    const json& result = j["data"]["result"];
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::stod(result[0]["value"][1].get<std::string>());
  }
  // Polls until expr gives want; the last value seen otherwise.
  std::optional<double> WaitFor(const std::string& expr, double want) const {
    std::optional<double> v;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      v = Query(expr);
      if (v && *v == want) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return v;
  }

 private:
  int port;
  pid_t pid = -1;
};

TEST(PrometheusScrape, QueriesShowTheKnownTraffic) {
  ASSERT_TRUE(have("prometheus") && have("promtool")) << "Debian's prometheus package is missing (scripts/deps.sh)";
  int admin = FreePort();
  auto s = Service::Start({.env = {{"TOLVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)},
                                   {"TOLVANE_MAX_ARTIFACT_BYTES", "1000"}}});
  ASSERT_TRUE(s);

  // Known traffic: 3 new uploads, 1 overwrite, 1 refused, 2 downloads,
  // 1 unknown id, 1 path without a route, 1 HEAD.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    return Roundtrip(s->port(), MakeRequest(method, target, "", body, method == "POST"), method == "HEAD").status;
  };
  EXPECT_EQ(call("POST", "/artifact?id=a", "aaaa"), 201);
  EXPECT_EQ(call("POST", "/artifact?id=b", "bbbbbbbb"), 201);
  EXPECT_EQ(call("POST", "/artifact?id=c", ""), 201);
  EXPECT_EQ(call("POST", "/artifact?id=a", "AAAAAA"), 200);
  EXPECT_EQ(call("POST", "/artifact?id=big", std::string(1001, 'x')), 413);
  EXPECT_EQ(call("GET", "/artifact?id=a"), 200);
  EXPECT_EQ(call("GET", "/artifact?id=b"), 200);
  EXPECT_EQ(call("HEAD", "/artifact?id=b"), 200);
  EXPECT_EQ(call("GET", "/artifact?id=none"), 404);
  EXPECT_EQ(call("GET", "/nowhere"), 404);

  TempDir dir;
  {
    // The admin listener opens beside the API's, maybe a moment after it.
    Response m = GetOnceListening(admin, "/metrics");
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(m.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    std::ofstream(dir.path() + "/metrics.txt") << m.body;
    std::string cmd = "promtool check metrics < " + dir.path() + "/metrics.txt 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_EQ(out, "");
  }

  prometheusServer prom(dir.path(), FreePort(), admin);
  ASSERT_TRUE(prom.started());
  struct {
    const char* expr;
    double want;
  } cases[] = {
      {"up{job=\"tolvane\"}", 1},
      {"tolvane_artifacts", 3},
      {"tolvane_stored_bytes", 6 + 8},
      {"tolvane_artifact_limit_bytes", 1000},
      {"tolvane_http_requests_total{route=\"upload\",code=\"201\"}", 3},
      {"tolvane_http_requests_total{route=\"upload\",code=\"200\"}", 1},
      {"tolvane_http_requests_total{route=\"upload\",code=\"413\"}", 1},
      {"tolvane_http_requests_total{route=\"download\",code=\"200\"}", 3},
      {"tolvane_http_requests_total{route=\"download\",code=\"404\"}", 1},
      {"tolvane_http_requests_total{route=\"other\",code=\"404\"}", 1},
      {"sum(tolvane_http_requests_total)", 10},
      {"tolvane_http_request_duration_seconds_count{route=\"upload\"}", 5},
      {"tolvane_received_bytes_total", 4 + 8 + 6},
      {"tolvane_sent_bytes_total", 6 + 8},
      {"tolvane_uploads_refused_total{reason=\"too_large\"}", 1},
      {"tolvane_build_info{version=\"0.1.0\"}", 1},
      {"process_open_fds > bool 0", 1},
  };
  for (const auto& c : cases) {
    std::optional<double> v = prom.WaitFor(c.expr, c.want);
    ASSERT_TRUE(v.has_value()) << c.expr << ": no single result";
    EXPECT_EQ(*v, c.want) << c.expr;
  }
}

}  // namespace
}  // namespace tolvane::testing
