// The agent's Prometheus page (GET /metrics): the counters and gauges of support/counters.h, and a
// few figures read when the page is asked for, in Prometheus's text exposition format 0.0.4. Every
// series is named kerv_*; counters end in _total. There is no series per key.
//
// prometheus-cpp stays inside prometheus.cpp: the counters are copied into a fresh registry for
// each scrape, so the hot paths count with plain atomics and never touch the library.
#pragma once

#include <cstdint>
#include <string>

#include "api/router.h"
#include "support/counters.h"

namespace kerv {

// The figures taken from the agent's tables when the page is built.
struct ScrapeFigures {
  int64_t ActiveKeys = 0;              // active, unexpired keys (countUnexpiredActiveUsers)
  int64_t BlockedKeys = 0;             // entries of the blocked-keys table
  int64_t ConnectionTableEntries = 0;  // the log stream's connection table
  int64_t ConnectionCacheEntries = 0;  // the traffic poller's connection cache
  bool DatabaseFileReplaced = false;   // Db::fileReplaced: writes are being refused
};

// Reads ScrapeFigures from the database and the in-memory tables (each under its own lock). A
// database that cannot be read leaves ActiveKeys at 0.
ScrapeFigures takeScrapeFigures(Db& db, const BlockedKeys& blocks,
                                const ConnectionTable& connections, const TrafficCache& traffic);

// The page for the given counters and figures. routes names the API's request counters: the
// counter at index i belongs to routes.Routes[i]; only route and status-class pairs that have
// counted a request are written. The node load gauges are written once counters.Load.Sampled.
std::string renderPrometheusText(const Counters& counters, const ScrapeFigures& figures,
                                 const ApiRouter& routes);

// The content type of the page.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4";

}  // namespace kerv
