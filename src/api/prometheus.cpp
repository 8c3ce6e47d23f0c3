// GET /metrics: copies the relaxed counters into a prometheus-cpp registry built for this one
// scrape and serialises it as text. A registry per scrape keeps the library off the hot paths and
// makes every value the page shows a plain copy of what the modules counted.
#include "api/prometheus.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "store/blocked_keys.h"
#include "store/database.h"
#include "store/keys.h"
#include "support/constants.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace kerv {
namespace {

// Each of these tables is indexed by the same number as the counter array it labels, so its order
// must follow that array's: the first name goes with counter 0, the second with counter 1. Too
// many names do not compile, but too few do, and leave null pointers that the code below would
// turn into label strings.
constexpr const char* kPanelKindNames[kPanelRequestKinds] = {
    "register", "users", "heartbeat", "event", "config", "violation", "list"};
constexpr const char* kOutcomeNames[kRequestOutcomes] = {"ok", "status", "error"};
constexpr const char* kRegenerationNames[kRegenerationResults] = {"unchanged", "applied",
                                                                  "check_failed", "error"};
constexpr const char* kPollNames[kPollOutcomes] = {"ok", "error", "invalid"};
constexpr const char* kStatusClassNames[kStatusClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Relaxed is enough because each number is read for itself and orders no other data. The cast is
// exact for whole numbers up to 2^53; beyond that the page shows a rounded double.
double value(const Counter& c) { return static_cast<double>(c.load(std::memory_order_relaxed)); }
// The same for atomics of other types that convert to double; a bool comes out as 0 or 1.
template <class T>
double value(const std::atomic<T>& g) {
  return static_cast<double>(g.load(std::memory_order_relaxed));
}

// A counter family with one series per name of names, labelled label=name, on top of fixed labels.
template <size_t N>
void addSeries(prometheus::Family<prometheus::Counter>& family, const prometheus::Labels& fixed,
               const char* label, const char* const (&names)[N], const std::array<Counter, N>& v) {
  // Each series gets its own copy of fixed with one label added: fixed {kind: users} and label
  // outcome give users/ok, users/status and users/error. A new series starts at 0, so one
  // Increment by the whole count gives it its value. Counts of 0 are written too.
  for (size_t i = 0; i < N; ++i) {
    prometheus::Labels labels = fixed;
    labels[label] = names[i];
    family.Add(labels).Increment(value(v[i]));
  }
}
prometheus::Family<prometheus::Counter>& counterFamily(prometheus::Registry& r,
                                                       const std::string& name,
                                                       const std::string& help) {
  // The family belongs to the registry, so the returned reference can be kept while series are
  // added but must not be used once r is gone.
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

// One unlabelled counter or gauge in its own family.
void addCounter(prometheus::Registry& r, const std::string& name, const std::string& help,
                double v) {
  // The counter is new in this registry and starts at 0, so incrementing it by v sets it to the
  // total.
  prometheus::BuildCounter().Name(name).Help(help).Register(r).Add({}).Increment(v);
}
void addGauge(prometheus::Registry& r, const std::string& name, const std::string& help, double v) {
  prometheus::BuildGauge().Name(name).Help(help).Register(r).Add({}).Set(v);
}

// The latest load sample's gauges.
void addLoadGauges(prometheus::Registry& r, const Counters& c) {
  // Sampled is not looked at here: the caller checks it first, and without that check these gauges
  // would be published before any sample had filled them.
  addGauge(r, "kerv_node_cpu_usage_percent", "CPU busy in the latest load sample (0-100)",
           value(c.Load.CPUPercent));
  addGauge(r, "kerv_node_memory_usage_percent", "Memory in use in the latest load sample (0-100)",
           value(c.Load.MemoryPercent));
  addGauge(r, "kerv_node_network_receive_mbps",
           "Network receive rate in the latest load sample, megabits per second",
           value(c.Load.ReceiveMbps));
  addGauge(r, "kerv_node_network_transmit_mbps",
           "Network transmit rate in the latest load sample, megabits per second",
           value(c.Load.TransmitMbps));
}

}  // namespace

ScrapeFigures takeScrapeFigures(Db& db, const BlockedKeys& blocks,
                                const ConnectionTable& connections, const TrafficCache& traffic) {
  // The figures are read one after another, not at one instant, so a connection that opens in
  // between may show in one connection figure and not yet in the other.
  ScrapeFigures f;
  // Counted by the database: a scrape every few seconds must not read thousands of rows.
  if (auto active = countUnexpiredActiveUsers(db)) f.ActiveKeys = *active;
  f.BlockedKeys = static_cast<int64_t>(blocks.size());
  f.ConnectionTableEntries = static_cast<int64_t>(connections.size());
  f.ConnectionCacheEntries = static_cast<int64_t>(traffic.size());
  f.DatabaseFileReplaced = db.fileReplaced();
  return f;
}

std::string renderPrometheusText(const Counters& c, const ScrapeFigures& figures,
                                 const ApiRouter& routes) {
  // Families are added to this local registry one by one and serialised together at the end, so
  // the references to them taken below stay valid throughout. Counters may keep moving while they
  // are copied, so values on one page can be moments apart and need not add up exactly.
  prometheus::Registry r;

  prometheus::BuildGauge()
      .Name("kerv_build_info")
      .Help("Always 1; the agent's version as a label")
      .Register(r)
      .Add({{"version", std::string(kVersion)}})
      .Set(1);
  addGauge(r, "kerv_start_time_seconds", "When the agent started, in seconds since the Unix epoch",
           value(c.StartTimeSeconds));

  // Left out until the first sample: a 0 there would read as an idle node after every restart.
  if (c.Load.Sampled.load(std::memory_order_acquire)) {
    // The gauges themselves are read relaxed; it is the acquire load of Sampled that makes values
    // stored before a matching release store visible here.
    addLoadGauges(r, c);
  }

  addGauge(r, "kerv_keys_active", "Active, unexpired keys",
           static_cast<double>(figures.ActiveKeys));
  addGauge(r, "kerv_keys_blocked", "Keys blocked now for too many client addresses",
           static_cast<double>(figures.BlockedKeys));
  addCounter(r, "kerv_blocks_total", "Keys blocked for too many client addresses",
             value(c.Enforcer.Blocks));
  addGauge(r, "kerv_connection_table_entries", "Connections known from sing-box's log stream",
           static_cast<double>(figures.ConnectionTableEntries));
  addGauge(r, "kerv_database_file_replaced",
           "1 while the database file at its path is not the file the agent opened (writes are "
           "refused)",
           figures.DatabaseFileReplaced ? 1 : 0);
  addGauge(r, "kerv_connection_cache_entries", "Connections in the traffic poller's cache",
           static_cast<double>(figures.ConnectionCacheEntries));

  addCounter(r, "kerv_logstream_lines_read_total", "Lines read from sing-box's log stream",
             value(c.Stream.LinesRead));
  addCounter(r, "kerv_logstream_lines_applied_total",
             "Log lines that added, changed or removed a connection-table entry",
             value(c.Stream.LinesApplied));
  addCounter(r, "kerv_logstream_lines_invalid_total", "Log lines that were not a JSON log entry",
             value(c.Stream.LinesInvalid));
  addCounter(r, "kerv_logstream_reconnects_total",
             "Times the log stream ended or failed and was opened again",
             value(c.Stream.Reconnects));
  addGauge(r, "kerv_logstream_connected", "1 while the log stream is open",
           value(c.Stream.Connected));
  addGauge(r, "kerv_traffic_stream_connected",
           "1 while the Clash API's connections stream is open (traffic mode stream)",
           value(c.TrafficStream.Connected));
  addCounter(r, "kerv_traffic_stream_reconnects_total",
             "Times the connections stream ended or failed and was opened again",
             value(c.TrafficStream.Reconnects));
  addCounter(r, "kerv_traffic_stream_frames_dropped_total",
             "Connections stream frames that did not decode", value(c.TrafficStream.FramesDropped));

  addSeries(counterFamily(r, "kerv_regenerations_total",
                          "Runs of the sing-box configuration regeneration by result"),
            {}, "result", kRegenerationNames, c.Regen.Results);
  {
    // ObserveMultiple takes the count of each bucket on its own, not running totals, and throws
    // unless there is one count more than there are bounds, the last being for durations above the
    // highest bound. The serialiser does the summing: counts 3, 2, 1 appear as 3, 5, 6. The sum is
    // kept in microseconds and divided by 1e6, so 2,500,000 becomes 2.5; the bounds go in
    // unchanged and must already be in seconds.
    const DurationHistogram& h = c.Regen.Duration;
    std::vector<double> buckets;
    for (const Counter& b : h.Buckets) buckets.push_back(value(b));
    prometheus::Histogram::BucketBoundaries bounds(h.kBounds.begin(), h.kBounds.end());
    prometheus::BuildHistogram()
        .Name("kerv_regeneration_duration_seconds")
        .Help("Duration of the sing-box configuration regenerations")
        .Register(r)
        .Add({}, bounds)
        .ObserveMultiple(buckets, value(h.SumMicros) / 1e6);
  }
  addCounter(r, "kerv_singbox_reload_failures_total",
             "sing-box reloads that failed (a restart follows)", value(c.Regen.ReloadsFailed));
  addCounter(r, "kerv_singbox_restart_failures_total", "sing-box restarts that failed",
             value(c.Regen.RestartsFailed));

  auto& panel = counterFamily(r, "kerv_panel_requests_total",
                              "Requests to the panel and its list server by kind and outcome");
  // One family holds the whole kind by outcome grid, with the row index k choosing both the kind's
  // name and its counters.
  for (size_t k = 0; k < kPanelRequestKinds; ++k) {
    addSeries(panel, {{"kind", kPanelKindNames[k]}}, "outcome", kOutcomeNames, c.Panel.Requests[k]);
  }
  addGauge(r, "kerv_last_full_sync_timestamp_seconds",
           "When the last full sync succeeded, in seconds since the Unix epoch (0: never)",
           value(c.Panel.LastFullSyncSeconds));
  addGauge(r, "kerv_last_heartbeat_timestamp_seconds",
           "When the panel last answered a heartbeat with 200, in seconds since the Unix epoch "
           "(0: never)",
           value(c.Panel.LastHeartbeatSeconds));

  // Loaded once for both gauges below, so that they agree: with two loads, a panel answering in
  // between could show as unreachable with a since time of 0.
  const int64_t unreachableSince = c.Panel.UnreachableSinceSeconds.load(std::memory_order_relaxed);
  addGauge(r, "kerv_panel_unreachable",
           "1 after three sync cycles in a row failed to reach the panel, until it answers again",
           unreachableSince > 0 ? 1 : 0);
  addGauge(r, "kerv_panel_unreachable_since_timestamp_seconds",
           "When the panel stopped answering, in seconds since the Unix epoch (0: it answers)",
           static_cast<double>(unreachableSince));

  addCounter(r, "kerv_traffic_recorded_bytes_total", "Bytes recorded as traffic by the polls",
             value(c.Traffic.BytesRecorded));
  addSeries(
      counterFamily(r, "kerv_traffic_polls_total", "Traffic polls of the Clash API by outcome"), {},
      "outcome", kPollNames, c.Traffic.Polls);

  auto& api = counterFamily(r, "kerv_api_requests_total",
                            "Management API requests by route pattern and status class");
  // The bound is inclusive because the row at kUnmatchedRoute holds the requests that matched no
  // route. Rows past the last registered route, or past the limit on counted routes, have no
  // pattern to name them and are skipped; with 30 routes and a higher limit, rows 0 to 29 get
  // labels.
  for (size_t i = 0; i <= kUnmatchedRoute; ++i) {
    const bool counted = i < routes.Routes.size() && i < kMaxCountedRoutes;
    if (!counted && i != kUnmatchedRoute) continue;
    for (size_t s = 0; s < kStatusClasses; ++s) {
      double n = value(c.Api.Requests[i][s]);
      // Pairs that never counted a request get no series, which keeps the page from growing to
      // every route times every status class. A series therefore first appears with a value above
      // 0, not at 0.
      if (n == 0) continue;
      // Index s picks the class, so s = 1 is labelled 2xx. The unmatched row carries no method
      // label, since no route supplies one.
      std::map<std::string, std::string> labels{{"code", kStatusClassNames[s]}};
      if (counted) {
        labels["method"] = routes.Routes[i].Method;
        labels["route"] = routes.Routes[i].Pattern;
      } else {
        labels["route"] = "unmatched";
      }
      api.Add(labels).Increment(n);
    }
  }
  addCounter(r, "kerv_api_refused_total", "API requests the whitelist refused with 403",
             value(c.Api.Refused));
  addCounter(r, "kerv_background_tasks_dropped_total",
             "Background tasks that never ran: queue full, no thread, or cut short at stop",
             value(c.BackgroundTasks.Dropped));

  // Collect copies the families out of the registry and the serialiser turns that copy into text,
  // so whatever is to be on the page must be added above this line.
  return prometheus::TextSerializer().Serialize(r.Collect());
}

ApiResponse prometheusMetricsHandler(const ApiContext& ctx, const ApiRequest&) {
  ApiResponse answer;
  answer.ContentType = kPrometheusContentType;
  // The registry lives and dies inside this call; only the finished text reaches the response.
  answer.Body = renderPrometheusText(
      counters(), takeScrapeFigures(ctx.Store, ctx.Blocks, ctx.Connections, ctx.Traffic),
      ctx.Routes);
  return answer;
}

}  // namespace kerv
