#include "app/workers.h"

#include <utility>

#include "metrics/metrics.h"
#include "support/constants.h"
#include "support/log.h"
#include "support/stop.h"
#include "sync/sync.h"
#include "tracking/conn_stream.h"
#include "tracking/enforcer.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace kerv {

AgentWorkers::~AgentWorkers() { stop(); }

void AgentWorkers::start(std::string name, std::function<void(std::stop_token)> body,
                         std::function<void()> afterJoin) {
  std::stop_token token = stop_.get_token();
  // The jthread's own stop token is not used: one request must reach every worker at once.
  std::jthread thread([body = std::move(body), token] {
    StopBinding bound(token);
    body(token);
  });
  workers_.push_back({std::move(name), std::move(thread), std::move(afterJoin)});
}

void AgentWorkers::startLogStream() {
  LivenessBeacon cleanup = registerLogStreamWorkers(agent_.WorkerLiveness);
  start("log stream reader", [this](std::stop_token stop) {
    runLogStreamReader(agent_.Connections, std::string(kClashAPIBaseURL), stop);
  });
  start("connection cleanup", [this, cleanup](std::stop_token stop) {
    runConnectionCleanup(agent_.Connections, stop, realWorkerClock(), cleanup);
  });
}

void AgentWorkers::startTickingWorkers() {
  LivenessBeacon sync = registerSyncWorker(agent_.WorkerLiveness);
  start("sync worker", [this, sync](std::stop_token stop) {
    agent_.Sync.runSyncWorker(SyncWorkerTiming{}, std::string(kConfigPath), stop, realWorkerClock(),
                              sync);
  });
  // Before anything counts: connections still open since before a restart go on from their
  // recorded totals.
  if (auto restored = restoreTrafficCache(*agent_.Store, agent_.Traffic, timeNow()); !restored) {
    logf("Failed to restore connection totals: {}", restored.error().message);
  }
  const TrafficSection traffic = agent_.Configuration.snapshot()->Traffic;
  if (traffic.Mode == TrafficMode::Stream) {
    streamCounter_ =
        std::make_unique<StreamCounter>(*agent_.Store, agent_.Connections, agent_.Traffic);
  }
  LivenessBeacon stats = registerStatsCollector(agent_.WorkerLiveness);
  start("stats collector", [this, stats](std::stop_token stop) {
    runStatsCollector(*agent_.Store, agent_.Connections, agent_.Traffic,
                      std::string(kClashAPIBaseURL), std::string(kMonthMarkerPrefix), stop,
                      realWorkerClock(), stats, streamCounter_.get());
  });
  if (streamCounter_) {
    // Joined before the poller; once it has ended, what it counted is written.
    start(
        "connections stream",
        [this, traffic](std::stop_token stop) {
          ConnectionsStreamSettings settings;
          settings.IntervalMs = traffic.StreamIntervalMs;
          bool streamed = runConnectionsStream(settings, stop, [this](const ClashConnections& doc) {
            streamCounter_->apply(doc, timeNow());
          });
          if (!streamed) streamCounter_->pollInstead();
        },
        [this] { flushStream(*streamCounter_); });
  }
  LivenessBeacon metrics = registerMetricsCollector(agent_.WorkerLiveness);
  start("metrics collector", [this, metrics](std::stop_token stop) {
    runMetricsCollector(*agent_.Store, agent_.Traffic, {}, stop, realWorkerClock(), metrics);
  });
  LivenessBeacon enforcer = registerIPEnforcer(agent_.WorkerLiveness);
  // Its violation reports give up with it (they inherit its stop binding) and are joined after it.
  start(
      "IP enforcer",
      [this, enforcer](std::stop_token stop) {
        runIPEnforcer(agent_.Regen, agent_.Blocks, agent_.Connections, stop, violationReports_,
                      realWorkerClock(), enforcer);
      },
      [this] { violationReports_.stop(); });
}

void AgentWorkers::stop() {
  stop_.request_stop();
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    Worker& w = *it;
    if (w.Thread.joinable()) w.Thread.join();
    if (w.AfterJoin) std::exchange(w.AfterJoin, {})();
  }
}

}  // namespace kerv
