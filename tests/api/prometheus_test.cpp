// The Prometheus page: the text for a known set of counter values, the documented list of series,
// and the route itself (content type, whitelist, trailing-slash redirect, request counting).
#include "api/prometheus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/api.h"
#include "api/test_support.h"
#include "store/config.h"

namespace kerv {
namespace {

// Positions in this table matter: /check is entry 0 and /metrics entry 1. The first test writes
// Requests[1] and expects the figure under route="/metrics", so reordering these two calls would
// break it.
ApiRouter twoRoutes() {
  ApiRouter r;
  addRoute(r, "GET", "/check", publicCheckHandler, true);
  addRoute(r, "GET", "/metrics", prometheusMetricsHandler);
  return r;
}

// Fills a local Counters object, so the expected figures don't depend on what other tests have
// counted in the process-wide counters().
TEST(PrometheusTest, PageShowsCountedValues) {
  Counters c;
  c.StartTimeSeconds = 1700000000;
  c.Load.CPUPercent = 12.5;
  c.Load.Sampled = true;
  c.Stream.LinesRead = 7;
  c.Stream.LinesApplied = 5;
  c.Stream.LinesInvalid = 2;
  c.Stream.Connected = true;
  // Only one result is set. The expected lines also ask for result="applied" at 0, since
  // regeneration results are printed even when nothing was counted, unlike the route and method
  // pairs further down.
  c.Regen.Results[static_cast<size_t>(RegenerationResult::CheckFailed)] = 3;
  // The three durations land in different buckets, which are cumulative. 0.05 s counts from
  // le="0.1" on, 0.7 s joins at le="1", and 300 s is above 120, so only +Inf reaches 3. The sum is
  // 0.05 + 0.7 + 300 = 300.75.
  c.Regen.Duration.observe(std::chrono::milliseconds(50));
  c.Regen.Duration.observe(std::chrono::milliseconds(700));
  c.Regen.Duration.observe(std::chrono::minutes(5));
  c.Panel.Requests[static_cast<size_t>(PanelRequestKind::Heartbeat)]
                  [static_cast<size_t>(RequestOutcome::Status)] = 4;
  c.Traffic.Polls[static_cast<size_t>(PollOutcome::Invalid)] = 1;
  // The second index is the first digit of the status code minus one: 1 stands for 2xx and 3 for
  // 4xx. The unmatched row is printed without a method label, as the expected lines show.
  c.Api.Requests[1][1] = 9;                // GET /metrics, 2xx
  c.Api.Requests[kUnmatchedRoute][3] = 6;  // 4xx
  c.Api.Refused = 6;
  c.BackgroundTasks.Dropped = 2;
  ScrapeFigures f;
  f.ActiveKeys = 11;
  f.BlockedKeys = 1;
  const std::string text = renderPrometheusText(c, f, twoRoutes());

  const char* lines[] = {
      "# TYPE kerv_build_info gauge",
      "kerv_build_info{version=\"1.1.0\"} 1",
      "kerv_start_time_seconds 1700000000",
      "kerv_node_cpu_usage_percent 12.5",
      "kerv_keys_active 11",
      "kerv_keys_blocked 1",
      "# TYPE kerv_logstream_lines_read_total counter",
      "kerv_logstream_lines_read_total 7",
      "kerv_logstream_lines_applied_total 5",
      "kerv_logstream_lines_invalid_total 2",
      "kerv_logstream_connected 1",
      "kerv_regenerations_total{result=\"check_failed\"} 3",
      "kerv_regenerations_total{result=\"applied\"} 0",
      "# TYPE kerv_regeneration_duration_seconds histogram",
      "kerv_regeneration_duration_seconds_bucket{le=\"0.1\"} 1",
      "kerv_regeneration_duration_seconds_bucket{le=\"1\"} 2",
      "kerv_regeneration_duration_seconds_bucket{le=\"120\"} 2",
      "kerv_regeneration_duration_seconds_bucket{le=\"+Inf\"} 3",
      "kerv_regeneration_duration_seconds_count 3",
      "kerv_regeneration_duration_seconds_sum 300.75",
      "kerv_panel_requests_total{kind=\"heartbeat\",outcome=\"status\"} 4",
      "kerv_panel_requests_total{kind=\"list\",outcome=\"error\"} 0",
      "kerv_traffic_polls_total{outcome=\"invalid\"} 1",
      "kerv_api_requests_total{code=\"2xx\",method=\"GET\",route=\"/metrics\"} 9",
      "kerv_api_requests_total{code=\"4xx\",route=\"unmatched\"} 6",
      "kerv_api_refused_total 6",
      "kerv_background_tasks_dropped_total 2",
  };
  for (const char* line : lines) {
    // The newline on each side makes this a whole-line match. Without it "kerv_keys_active 11"
    // would also be found inside "kerv_keys_active 110".
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // Pairs that counted nothing are left out (GET /check has no requests).
  EXPECT_EQ(text.find("route=\"/check\""), std::string::npos);

  // Every family is a kerv_ series, counters end in _total, and the metrics page
  // (docs/monitoring.md) lists each one.
  std::ifstream readmeFile(KERV_METRICS_DOC);
  std::stringstream readme;
  readme << readmeFile.rdbuf();
  // A file that can't be opened leaves the stream empty. Stopping here reports the path once
  // instead of one failure per family below.
  ASSERT_FALSE(readme.str().empty()) << KERV_METRICS_DOC;
  // Families are taken from their TYPE lines, so a histogram counts once under its base name and
  // its _bucket, _sum and _count samples need no entry of their own in the document.
  std::regex typeLine(R"(# TYPE (\S+) (\S+))");
  std::set<std::string> families;
  for (std::sregex_iterator it(text.begin(), text.end(), typeLine), end; it != end; ++it) {
    std::string name = (*it)[1];
    std::string type = (*it)[2];
    families.insert(name);
    EXPECT_EQ(name.rfind("kerv_", 0), 0u) << name;
    // Comparing the two booleans checks both directions: a counter without _total fails, and so
    // does a gauge or histogram that has it.
    EXPECT_EQ(type == "counter", name.ends_with("_total")) << name;
    // The backticks make the whole name match. Otherwise kerv_panel_unreachable would pass on the
    // strength of kerv_panel_unreachable_since_timestamp_seconds alone.
    EXPECT_NE(readme.str().find("`" + name + "`"), std::string::npos)
        << name << " not in docs/monitoring.md";
  }
  // ...and the metrics page lists no series the agent's page lacks.
  std::regex readmeRow(R"(\n\| `(kerv_\w+)` \|)");
  // The regex iterator keeps positions inside the string it searches, so it needs a named copy;
  // the temporary returned by str() would be gone after the loop's first statement.
  const std::string readmeText = readme.str();
  std::set<std::string> documented;
  for (std::sregex_iterator it(readmeText.begin(), readmeText.end(), readmeRow), end; it != end;
       ++it) {
    documented.insert((*it)[1]);
  }
  // Stricter than the search above, which accepts a name anywhere in the text: here each family
  // must also have its own table row.
  EXPECT_EQ(documented, families);
}

// Before the first load sample the node gauges are absent rather than 0 (an idle node); the
// panel's outage shows as a flag and the instant it began.
TEST(PrometheusTest, LoadGaugesWaitForTheFirstSampleAndOutageShows) {
  Counters c;
  std::string text = renderPrometheusText(c, ScrapeFigures{}, twoRoutes());
  EXPECT_EQ(text.find("kerv_node_"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkerv_panel_unreachable 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkerv_panel_unreachable_since_timestamp_seconds 0\n"), std::string::npos);

  // Only memory is given a value. Once Sampled is set, the untouched CPU and network figures are
  // printed as 0, because zero is then a reading.
  c.Load.MemoryPercent = 40;
  c.Load.Sampled = true;
  // This one field drives both panel series: zero gives flag 0 and time 0, any set instant gives
  // flag 1 and the instant itself.
  c.Panel.UnreachableSinceSeconds = 1700000000;
  text = renderPrometheusText(c, ScrapeFigures{}, twoRoutes());
  for (const char* line :
       {"kerv_node_cpu_usage_percent 0", "kerv_node_memory_usage_percent 40",
        "kerv_node_network_receive_mbps 0", "kerv_node_network_transmit_mbps 0",
        "kerv_panel_unreachable 1", "kerv_panel_unreachable_since_timestamp_seconds 1700000000"}) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

TEST(PrometheusTest, RouteAnswersWhitelistedPeersOnly) {
  testing_support::OfflineAgent agent;
  Config cfg;
  cfg.Server.WhitelistIPs = {"127.0.0.1"};
  agent.config.replace(std::move(cfg));

  ApiResponse page = serveApiRequest(agent.api, "GET", "/metrics", "", "127.0.0.1");
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.ContentType, "text/plain; version=0.0.4");
  EXPECT_NE(page.Body.find("\nkerv_build_info{version=\"1.1.0\"} 1\n"), std::string::npos);

  // The refusal counter belongs to the process and may already be above zero, so the test checks
  // the difference.
  const uint64_t refusedBefore = counters().Api.Refused.load();
  ApiResponse refused = serveApiRequest(agent.api, "GET", "/metrics", "", "127.0.0.2");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "");
  EXPECT_EQ(counters().Api.Refused.load(), refusedBefore + 1);

  ApiResponse redirect = serveApiRequest(agent.api, "GET", "/metrics/?a=1", "", "127.0.0.1");
  EXPECT_EQ(redirect.Status, 301);
  ASSERT_EQ(redirect.Headers.size(), 1u);
  EXPECT_EQ(redirect.Headers[0].second, "/metrics?a=1");

  // The requests above are counted under the route's pattern and status class.
  std::string again = serveApiRequest(agent.api, "GET", "/metrics", "", "127.0.0.1").Body;
  // Two requests have been answered with 200 by now, yet the page shows 1: a request is counted
  // after its body is rendered, so a page never includes itself.
  EXPECT_TRUE(std::regex_search(
      again,
      std::regex(R"(\nkerv_api_requests_total\{code="2xx",method="GET",route="/metrics"\} 1\n)")))
      << again;
  // A peer refused by the whitelist still counts under the route it asked for.
  EXPECT_TRUE(std::regex_search(
      again,
      std::regex(R"(\nkerv_api_requests_total\{code="4xx",method="GET",route="/metrics"\} 1\n)")));
  // The redirect selected no route, so it is counted as unmatched and has no method label.
  EXPECT_TRUE(std::regex_search(
      again, std::regex(R"(\nkerv_api_requests_total\{code="3xx",route="unmatched"\} 1\n)")));
}

}  // namespace
}  // namespace kerv
