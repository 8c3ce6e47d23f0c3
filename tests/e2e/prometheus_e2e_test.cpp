// The Prometheus page as an operator sees it: Debian's Prometheus server, started inside the test's
// namespaces on a free loopback port with its own storage, scrapes the real agent every second,
// and PromQL answers follow what the test does (keys listed and created, a block, regenerations,
// log lines pushed). A second job scrapes from an address the whitelist does not list and is
// refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include "harness.h"

namespace kerv::e2e {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kKey = "22222222-2222-4222-8222-222222222222";
constexpr const char* kCreatedKey = "33333333-3333-4333-8333-333333333333";

std::string logLine(const std::string& payload) {
  return R"({"type":"info","payload":")" + payload + "\"}\n";
}

// One key from two addresses (over its limit of one), and a line that is no JSON.
const std::string kLines =
    logLine("[7001 0ms] inbound/vless[vless-main]: inbound connection from 203.0.113.5:51234") +
    logLine("[7001 3ms] inbound/vless[vless-main]: [beta] inbound connection to example.com:443") +
    logLine("[7002 0ms] inbound/vless[vless-main]: inbound connection from 203.0.113.6:40000") +
    logLine("[7002 2ms] inbound/vless[vless-main]: [beta] inbound connection to example.org:443") +
    "not json\n";

// The Prometheus server, its output in a file; stopped and reaped on destruction.
class PrometheusServer {
 public:
  PrometheusServer(const std::string& dir, int port, int agentPort) : port_(port) {
    std::string config = dir + "/prometheus.yml";
    writeTextFile(config,
                  "global:\n"
                  "  scrape_interval: 1s\n"
                  "  scrape_timeout: 1s\n"
                  "scrape_configs:\n"
                  "  - job_name: kerv\n"
                  "    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                      std::to_string(agentPort) +
                      "']\n"
                      "  - job_name: refused\n"
                      "    static_configs:\n"
                      "      - targets: ['[::1]:" +
                      std::to_string(agentPort) + "']\n");
    std::vector<std::string> args = {kPrometheus, "--config.file=" + config,
                                     "--storage.tsdb.path=" + dir + "/tsdb",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    std::string logPath = dir + "/prometheus.log";
    posix_spawn_file_actions_addopen(&files, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, kPrometheus, &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    logPath_ = logPath;
  }
  ~PrometheusServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return readTextFile(logPath_); }

  // The value of the first sample of an instant query, nullopt when the query failed or the
  // answer holds no sample.
  std::optional<double> query(const std::string& promQL) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", promQL}}, httplib::Headers{});
    if (!r || r->status != 200) return std::nullopt;
    static const std::regex value(R"re("value":\[[^,\]]+,"([^"]+)"\])re");
    std::smatch m;
    if (!std::regex_search(r->body, m, value)) return std::nullopt;
    return std::strtod(m[1].str().c_str(), nullptr);
  }
  // Waits until the query's first sample satisfies want; the last value seen otherwise.
  bool waitFor(const std::string& promQL, const std::function<bool(double)>& want,
               std::chrono::milliseconds timeout, std::optional<double>* last) const {
    return waitUntil(
        [&] {
          *last = query(promQL);
          return last->has_value() && want(**last);
        },
        timeout);
  }

 private:
  pid_t pid_ = -1;
  int port_;
  std::string logPath_;
};

// The text a Grafana panel shows for value through its range mappings; empty when none applies.
std::string mappedText(simdjson::dom::element panel, double value) {
  simdjson::dom::array mappings;
  if (panel["fieldConfig"]["defaults"]["mappings"].get(mappings) != simdjson::SUCCESS) return "";
  for (simdjson::dom::element m : mappings) {
    if (std::string_view(m["type"]) != "range") continue;
    simdjson::dom::element options = m["options"];
    const bool aboveFrom = options["from"].is_null() || value >= double(options["from"]);
    const bool belowTo = options["to"].is_null() || value <= double(options["to"]);
    if (aboveFrom && belowTo) return std::string(std::string_view(options["result"]["text"]));
  }
  return "";
}

TEST(PrometheusE2ETest, ScrapedSeriesFollowTheAgentsWork) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is missing (scripts/install-deps.sh test installs it)";
  }
  const std::string dir = makeTempDir("prometheus");
  FakeBin bin = makeFakeBin(dir);
  const int port = freePort();

  FakeHttpServer panel;
  auto& p = panel.server();
  p.Get("/api/vps/e2e-node/config",
        [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  p.Post("/api/vps/register", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  p.Get("/api/vps/e2e-node/users", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(
        std::string(R"({"users":[{"uuid":")") + kKey +
            R"(","router_name":"beta","expires_at":"2099-01-01T00:00:00Z","max_ips":1}]})",
        "application/json");
  });
  p.Post("/api/vps/e2e-node/ip-violation", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  panel.start();

  // The log stream repeats its lines every second while the agent listens.
  std::atomic<bool> stopping{false};
  FakeHttpServer clash{"127.0.0.1", 9090};
  clash.server().Get("/logs", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      if (!sink.write(kLines.data(), kLines.size())) return false;
      std::this_thread::sleep_for(1s);
      return !stopping.load();
    });
  });
  clash.start();

  // Only 127.0.0.1 is whitelisted: the job scraping over ::1 is refused.
  std::string yaml =
      basicConfigYAML(port, dir + "/kerv.db", bin.Dir + "/sing-box", dir + "/sing-box.json");
  yaml.replace(yaml.find("url: \"\""), 7, "url: \"" + panel.url() + "\"");
  yaml.erase(yaml.find("    - \"::1\"\n"), 12);
  AgentProcess agent(AgentOptions{.ConfigYAML = yaml, .FakeBinDir = bin.Dir});
  // Before the first load sample (10 s after the start) the node's gauges are absent, not 0.
  std::string earlyPage;
  ASSERT_TRUE(waitUntil([&] {
    auto r = agentClient(port).Get("/metrics");
    if (r && r->status == 200) earlyPage = r->body;
    return !earlyPage.empty();
  })) << agent.log();
  auto noSample = agentClient(port).Get("/api/metrics/current");
  ASSERT_TRUE(noSample);
  ASSERT_EQ(noSample->status, 500) << "a load sample came before the first scrape";
  EXPECT_EQ(earlyPage.find("kerv_node_"), std::string::npos) << earlyPage;
  ASSERT_TRUE(agent.waitForLog("DEBUG: Full sync completed", 20s)) << agent.log();
  auto created = agentClient(port).Post(
      "/api/users",
      std::string(R"({"uuid":")") + kCreatedKey + R"(","expires_at":"2099-01-01T00:00:00Z"})",
      "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;

  PrometheusServer prometheus(dir, freePort(), port);
  ASSERT_TRUE(prometheus.started());

  auto atLeast = [](double n) { return [n](double v) { return v >= n; }; };
  auto exactly = [](double n) { return [n](double v) { return v == n; }; };
  struct Expectation {
    std::string PromQL;
    std::function<bool(double)> Want;
  };
  // Listed first: the block takes one enforcer pass (10 s) and later series are read at once.
  const Expectation expectations[] = {
      {R"(kerv_keys_blocked{job="kerv"})", exactly(1)},
      {R"(kerv_blocks_total{job="kerv"})", exactly(1)},
      // The blocked key is inactive; the created one stays.
      {R"(kerv_keys_active{job="kerv"})", exactly(1)},
      {R"(up{job="kerv"})", exactly(1)},
      {R"(up{job="refused"})", exactly(0)},
      {R"(kerv_api_refused_total{job="kerv"})", atLeast(1)},
      {R"(kerv_build_info{job="kerv",version="1.1.0"})", exactly(1)},
      {R"(kerv_start_time_seconds{job="kerv"})", atLeast(1.6e9)},
      // Start-up's run, the created key and the block each changed the file.
      {R"(kerv_regenerations_total{job="kerv",result="applied"})", atLeast(3)},
      {R"(kerv_regenerations_total{job="kerv",result="check_failed"})", exactly(0)},
      {R"(kerv_regeneration_duration_seconds_count{job="kerv"})", atLeast(3)},
      {R"(kerv_logstream_connected{job="kerv"})", exactly(1)},
      {R"(kerv_logstream_lines_read_total{job="kerv"})", atLeast(10)},
      {R"(kerv_logstream_lines_applied_total{job="kerv"})", atLeast(8)},
      {R"(kerv_logstream_lines_invalid_total{job="kerv"})", atLeast(2)},
      {R"(kerv_connection_table_entries{job="kerv"})", exactly(2)},
      {R"(kerv_panel_requests_total{job="kerv",kind="register",outcome="ok"})", exactly(1)},
      {R"(kerv_panel_requests_total{job="kerv",kind="users",outcome="ok"})", exactly(1)},
      {R"(kerv_panel_requests_total{job="kerv",kind="config",outcome="status"})", exactly(1)},
      {R"(kerv_panel_requests_total{job="kerv",kind="violation",outcome="ok"})", exactly(1)},
      {R"(kerv_last_full_sync_timestamp_seconds{job="kerv"})", atLeast(1.6e9)},
      {R"(kerv_api_requests_total{job="kerv",method="POST",route="/api/users",code="2xx"})",
       exactly(1)},
      {R"(kerv_api_requests_total{job="kerv",method="GET",route="/metrics",code="2xx"})",
       atLeast(1)},
      // The first load sample, 10 s after the start.
      {R"(kerv_node_memory_usage_percent{job="kerv"})", [](double v) { return v > 0; }},
      {R"(kerv_panel_unreachable{job="kerv"})", exactly(0)},
  };
  for (const Expectation& e : expectations) {
    std::optional<double> last;
    EXPECT_TRUE(prometheus.waitFor(e.PromQL, e.Want, 40s, &last))
        << e.PromQL << " last " << (last ? std::to_string(*last) : "none") << "\n"
        << prometheus.log();
  }

  // The board's "since" panels, evaluated by this Prometheus: no heartbeat has been answered (the
  // first sync cycle is 300 s away), which must read "never" rather than decades; the full sync
  // has succeeded, which must read as its age.
  std::string board = readTextFile(KERV_DASHBOARD);
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.parse(board);
  int sincePanels = 0;
  for (simdjson::dom::element panel : root["panels"].get_array()) {
    std::string title{std::string_view(panel["title"])};
    for (simdjson::dom::element target : panel["targets"].get_array()) {
      std::string expr{std::string_view(target["expr"])};
      if (expr.find("_timestamp_seconds") == std::string::npos) continue;
      ++sincePanels;
      for (size_t at; (at = expr.find("$job")) != std::string::npos;) expr.replace(at, 4, "kerv");
      std::optional<double> v = prometheus.query(expr);
      ASSERT_TRUE(v) << title << ": " << expr;
      std::string shown = mappedText(panel, *v);
      if (expr.find("heartbeat") != std::string::npos) {
        EXPECT_EQ(shown, "never") << title << " at " << *v;
      } else {
        EXPECT_EQ(shown, "") << title << " at " << *v;
        EXPECT_LT(*v, 600) << title;
      }
    }
  }
  EXPECT_EQ(sincePanels, 2);

  stopping = true;
  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.waitExit(), 0);
}

}  // namespace
}  // namespace kerv::e2e
