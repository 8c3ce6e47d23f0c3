/*
 * Starts the agent's background threads, keeps them in a list and ends them together. The two
 * group functions prepare what their loops share, such as liveness beacons and the stream counter,
 * and hand each loop to start(), which runs it under the common stop token and appends it to the
 * list. stop() requests the stop once, then walks that list backwards, joining each thread and
 * running its follow-up. While it waits it publishes the current worker's name under a mutex,
 * which the deadline thread reads if time runs out.
 */
#include "app/workers.h"

#include <utility>

#include "metrics/metrics.h"
#include "store/database.h"
#include "support/constants.h"
#include "support/log.h"
#include "support/stop.h"
#include "sync/sync.h"
#include "tracking/conn_stream.h"
#include "tracking/enforcer.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace kerv {

// The thread keeps references to workers and runtime, so both must outlive it; the caller ends it
// by requesting stop on the returned jthread and joining it once the shutdown is done.
Result<std::jthread> startStopDeadline(const AgentWorkers& workers, Runtime& runtime,
                                       std::function<void(int status)> exitNow) {
  return runtime.startThread("stop deadline", [&workers, &runtime,
                                               exitNow = std::move(exitNow)](std::stop_token done) {
    // A false result means the stop finished in time and the watch was called off, so nothing is
    // logged and the process goes on.
    if (!runtime.sleepUntil(runtime.steadyNow() + kStopDeadline, done)) return;
    logLine(LogPriority::Error,
            fmt::format("Shutdown did not finish within {} s, still waiting for the {}; exiting",
                        kStopDeadline.count(), workers.stopping()));
    exitNow(kStopCutShortStatus);
  });
}

AgentWorkers::AgentWorkers(Agent& agent, WorkerPaths paths)
    : agent_(agent),
      runtime_(agent.System),
      paths_(std::move(paths)),
      violationReports_(runtimeThreads(agent.System, "violation report")) {}

// Worker bodies use this object and its members, so the threads must be joined before any member
// is destroyed. After an explicit stop() this second call finds nothing left to join or run.
AgentWorkers::~AgentWorkers() { stop(); }

// The list has no lock of its own, so start() and stop() must not run at the same time. The order
// of calls matters too, because it sets the join order.
Result<> AgentWorkers::start(std::string name, std::function<void(std::stop_token)> body,
                             std::function<void()> afterJoin) {
  std::stop_token token = stop_.get_token();
  // The jthread's own stop token is not used: one request must reach every worker at once.
  auto thread = runtime_.startThread(name, [body = std::move(body), token](std::stop_token) {
    // Binds the shared token to this thread for as long as body runs, so waits and requests made
    // deeper down give up on a stop too.
    StopBinding bound(token);
    body(token);
  });
  if (!thread) return std::unexpected(thread.error());
  // The name is moved only now, after startThread has used it. A refused thread returns above and
  // leaves no entry for stop() to join.
  workers_.push_back({std::move(name), std::move(*thread), std::move(afterJoin)});
  return {};
}

Result<> AgentWorkers::startLogStream() {
  LivenessBeacon cleanup = registerLogStreamWorkers(agent_.WorkerLiveness);
  auto reader = start("log stream reader", [this](std::stop_token stop) {
    runLogStreamReader(agent_.Connections, paths_.ClashAPIBaseURL, stop, runtime_);
  });
  if (!reader) return reader;
  return start("connection cleanup", [this, cleanup](std::stop_token stop) {
    runConnectionCleanup(agent_.Connections, stop, runtime_, cleanup);
  });
}

Result<> AgentWorkers::startTickingWorkers() {
  LivenessBeacon sync = registerSyncWorker(agent_.WorkerLiveness);
  agent_.Sync.watchBackgroundSyncs(agent_.WorkerLiveness);
  auto started = start("sync worker", [this, sync](std::stop_token stop) {
    agent_.Sync.runSyncWorker(SyncWorkerTiming{}, paths_.ConfigPath, stop, runtime_, sync);
  });
  if (!started) return started;
  // Before anything counts: connections still open since before a restart go on from their
  // recorded totals.
  if (auto restored = restoreTrafficCache(*agent_.Store, agent_.Traffic); !restored) {
    logf("Failed to restore connection totals: {}", restored.error().message);
  }
  // The section is copied out of the snapshot, so the mode and interval used below stay the same
  // for this whole call.
  const TrafficSection traffic = agent_.Configuration.snapshot()->Traffic;
  if (traffic.Mode == TrafficMode::Stream) {
    // Made before the stats collector starts, because that thread takes the raw pointer; outside
    // stream mode the pointer stays null. Being a member, the counter outlives both threads that
    // use it.
    streamCounter_ =
        std::make_unique<StreamCounter>(*agent_.Store, agent_.Connections, agent_.Traffic);
  }
  LivenessBeacon stats = registerStatsCollector(agent_.WorkerLiveness);
  started = start("stats collector", [this, stats](std::stop_token stop) {
    runStatsCollector(*agent_.Store, agent_.Connections, agent_.Traffic, paths_.ClashAPIBaseURL,
                      paths_.MonthMarkerPrefix, stop, runtime_, stats, streamCounter_.get());
  });
  if (!started) return started;
  if (streamCounter_) {
    ConnectionsStreamSettings settings;
    // Set before the beacon is registered, as the allowed silence is worked out from these
    // settings.
    settings.IntervalMs = traffic.StreamIntervalMs;
    LivenessBeacon streamBeacon =
        agent_.WorkerLiveness.watch("connections stream", streamAllowedSilence(settings));
    // Joined before the poller; once it has ended, what it counted is written.
    started = start(
        "connections stream",
        [this, settings, streamBeacon](std::stop_token stop) {
          bool streamed = runConnectionsStream(
              settings, stop, runtime_,
              [this](std::span<const StreamConnection> connections) {
                streamCounter_->apply(connections, runtime_.now());
              },
              streamBeacon);
          if (!streamed) {
            // The stats collector holds the same counter, so this call tells it to take over the
            // counting before the stream's beacon is retired.
            streamCounter_->pollInstead();
            streamBeacon.retire();  // the poller counts from here; this thread has ended
          }
        },
        [this] { flushStream(*streamCounter_, runtime_.now()); });
    if (!started) return started;
  }
  LivenessBeacon metrics = registerMetricsCollector(agent_.WorkerLiveness);
  started = start("metrics collector", [this, metrics](std::stop_token stop) {
    runMetricsCollector(*agent_.Store, agent_.Traffic, {}, stop, runtime_, metrics);
  });
  if (!started) return started;
  // Every minute the WAL goes into the main file, so the file alone holds all but the last minute.
  started = start("database checkpoint", [this](std::stop_token stop) {
    runDatabaseCheckpoints(*agent_.Store, runtime_, stop);
  });
  if (!started) return started;
  LivenessBeacon enforcer = registerIPEnforcer(agent_.WorkerLiveness);
  // A report has a 5 s limit; an idle report thread checks in every 10 s.
  violationReports_.watchThreads(agent_.WorkerLiveness, "violation report", kWorkerStallMargin);
  // Its violation reports give up with it (they inherit its stop binding) and are joined after it.
  return start(
      "IP enforcer",
      [this, enforcer](std::stop_token stop) {
        runIPEnforcer(agent_.Regen, agent_.Blocks, agent_.Connections, stop, violationReports_,
                      runtime_, enforcer);
      },
      [this] { violationReports_.stop(); });
}

void AgentWorkers::stop() {
  // The request goes out before the first join, so all workers wind down side by side and the
  // total wait is close to that of the slowest, not the sum.
  stop_.request_stop();
  // Later workers go first. With sync worker, stats collector and connections stream started in
  // that order, the stream is joined and flushed, then the collector, then the sync worker.
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    Worker& w = *it;
    setStopping(w.Name);
    if (w.Thread.joinable()) w.Thread.join();
    if (w.AfterJoin) {
      setStopping(w.Name + "'s tasks");
      // Empties the stored function before calling it, so a repeated stop() does not run the
      // follow-up twice.
      std::exchange(w.AfterJoin, {})();
    }
  }
  setStopping("");
}

void AgentWorkers::setStopping(std::string name) {
  MutexLock lock(mu_);
  stopping_ = std::move(name);
}

// Returns a copy taken under the lock, so the deadline thread's text stays valid while stop()
// moves on to the next name.
std::string AgentWorkers::stopping() const {
  MutexLock lock(mu_);
  return stopping_;
}

}  // namespace kerv
