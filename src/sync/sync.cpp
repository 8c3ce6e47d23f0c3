// The sync worker: one worker thread that pulls the server's settings, makes one full sync and
// then runs a short cycle every 300 s (heartbeat, queued events, regeneration, key expiry). Full
// syncs also run on threads of their own when the API asks for them; fullSyncMutex_ makes them take
// turns, and each applies the panel's whole key list inside one transaction. The event queue is
// drained by the worker's cycle alone.
#include "sync/sync.h"

#include <unordered_set>
#include <utility>

#include "singbox/database_keys.h"
#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/events.h"
#include "support/coalescer.h"
#include "support/counters.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/stop.h"
#include "support/task_group.h"
#include "sync/panel.h"
#include "sync/settings.h"

namespace kerv {

Result<> replaceActiveKeys(Db& db, BlockedKeys& blocks, const std::vector<User>& users,
                           UserRecordForm form) {
  std::vector<std::string> listed;
  listed.reserve(users.size());
  for (const auto& u : users) listed.push_back(u.UUID);
  // One block transition: a revoked key loses its block entry, so no unblock revives it, and a
  // blocked key the list sets active again loses its entry too, so the enforcer judges it afresh.
  auto ended = blocks.changeKeySet([&] { return replaceUsers(db, users, form); }, listed);
  if (!ended) return std::unexpected(ended.error());
  for (const auto& e : *ended) {
    logf("[ENFORCER] UNBLOCKING {} ({}) by the key list", e->RouterName, e->UUID.substr(0, 8));
  }
  return {};
}

Result<> syncUsersToLocal(Db& db, BlockedKeys& blocks, const std::vector<User>& users) {
  logLine("DEBUG: Syncing users to local DB...");
  // Times are stored in UTC so that the text comparisons with datetime('now') hold.
  return replaceActiveKeys(db, blocks, users, UserRecordForm::Full);
}

PanelSync::PanelSync(ConfigStore& config, Regenerator& regen, BlockedKeys& blocks)
    : config_(config),
      regen_(regen),
      blocks_(blocks),
      backgroundSyncs_([this] { return backgroundFullSync(); }),
      backgroundTasks_(runtimeThreads(regen.runtime(), "background sync")) {}

Result<> PanelSync::backgroundFullSync() {
  // A runner left with requests at shutdown ends them without touching the panel.
  if (boundStopToken().stop_requested()) return fail("the agent is stopping");
  return performFullSync();
}

Result<> PanelSync::performFullSync() {
  MutexLock turn(fullSyncMutex_);
  std::string_view step;
  Result<> r = fullSyncSteps(step);
  reportFullSync(r, step);
  return r;
}

Result<> PanelSync::fullSyncSteps(std::string_view& step) {
  logLine("DEBUG: Performing full sync with Vantor...");
  if (auto ok = registerServer(config_); !ok) {
    logf("DEBUG: Failed to register server: {}", ok.error().message);
    step = "register server";
    return ok;
  }
  logLine("DEBUG: Server registered");

  auto users = fetchUsersFromVantor(config_);
  if (!users) {
    logf("DEBUG: Failed to fetch users from Vantor: {}", users.error().message);
    step = "fetch users";
    return std::unexpected(users.error());
  }
  logf("DEBUG: Fetched {} users from Vantor", users->size());

  if (auto ok = syncUsersToLocal(regen_.db(), blocks_, *users); !ok) {
    logf("DEBUG: Failed to sync users: {}", ok.error().message);
    step = "sync users";
    return ok;
  }
  logLine("DEBUG: Users synced to local DB");
  // Stored: the regeneration reads the keys back, so a large node's peak holds one copy of them.
  users = std::vector<User>{};

  auto regenerated = regen_.regenerate();
  if (!regenerated) {
    logf("DEBUG: Failed to regenerate config: {}", regenerated.error().message);
    step = "regenerate config";
  } else {
    logLine("DEBUG: Sing-box config regenerated");
    setGauge(counters().Panel.LastFullSyncSeconds, wallClockSeconds());
  }
  logLine("DEBUG: Full sync completed");
  return regenerated;
}

void PanelSync::reportFullSync(const Result<>& run, std::string_view step) {
  // The debug lines above stay as they are; the operator hears of a failing episode once, at its
  // start, and once at its end, as of a panel outage.
  if (!run) {
    // A run the agent's stop cut short says nothing about the panel.
    if (fullSyncFailingSince_ || boundStopToken().stop_requested()) return;
    fullSyncFailingSince_ = toLocal(regen_.runtime().now());
    logLine(LogPriority::Warning,
            fmt::format("Warning: full sync failed to {}: {}", step, run.error().message));
    return;
  }
  if (!fullSyncFailingSince_) return;
  logLine(LogPriority::Notice, "Full sync completed again (failing since " +
                                   formatDateTime(*fullSyncFailingSince_) + ")");
  fullSyncFailingSince_.reset();
}

void PanelSync::startFullSyncInBackground() {
  backgroundSyncs_.request([this](std::function<void()> runner) {
    auto queued = backgroundTasks_.spawn(
        "background full sync", [runner = std::move(runner)](std::stop_token) { runner(); });
    if (!queued)
      logLine(LogPriority::Warning, "DEBUG: Full sync not started: " + queued.error().message);
    return queued.has_value();
  });
}

void PanelSync::waitForBackgroundSyncs() { backgroundSyncs_.waitIdle(); }

void PanelSync::stopBackgroundSyncs() { backgroundTasks_.stop(); }

void PanelSync::watchBackgroundSyncs(Liveness& liveness) {
  // A run is a full sync: the same allowance as the sync worker's.
  backgroundTasks_.watchThreads(
      liveness, "background full sync",
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(SyncWorkerTiming{}.Period) +
          kWorkerStallMargin);
}

void PanelSync::processSyncQueue() {
  logLine("DEBUG: Getting pending sync items from DB...");
  Db& db = regen_.db();
  auto items = getPendingSyncItems(db);
  if (!items) {
    logf("DEBUG: Failed to get sync queue items: {}", items.error().message);
    return;
  }
  logf("DEBUG: Found {} pending sync items", items->size());
  size_t number = 0;
  for (const auto& item : *items) {
    ++number;
    logf("DEBUG: Processing sync item {}/{}", number, items->size());
    logf("DEBUG: Sync item {}: action={}", item.ID, item.Action);
    if (auto sent = sendToVantor(config_, item.Action, item.Payload); !sent) {
      logf("DEBUG: Failed to sync item {}: {}", item.ID, sent.error().message);
      (void)incrementSyncAttempts(db, item.ID);  // its error is ignored: the item is tried again
    } else {
      logf("DEBUG: Successfully synced item {}", item.ID);
      (void)markSyncItemProcessed(db, item.ID);  // ignored: at worst the panel hears it twice
    }
  }
  logLine("DEBUG: processSyncQueue completed");
}

void PanelSync::runSyncCycle(const Time& now) {
  logLine("DEBUG: Starting sync cycle...");
  auto beat = sendHeartbeat(config_);
  if (!beat) {
    logf("DEBUG: Heartbeat failed: {}", beat.error().message);
  } else {
    logLine("DEBUG: Heartbeat sent successfully");
  }
  if (auto report = outage_.record(beat, now)) logLine(report->Priority, report->Message);

  logLine("DEBUG: Processing sync queue...");
  processSyncQueue();
  logLine("DEBUG: Sync queue processed");

  logLine("DEBUG: Regenerating sing-box config...");
  if (auto ok = regen_.regenerate(); !ok) {
    logf("DEBUG: Failed to regenerate config: {}", ok.error().message);
  }

  logLine("DEBUG: Checking expired keys...");
  if (auto ok = checkExpiredKeys(regen_); !ok) {
    logf("DEBUG: Failed to check expired keys: {}", ok.error().message);
  } else {
    logLine("DEBUG: Expired keys checked");
  }
  logLine("DEBUG: Sync cycle completed");
}

void PanelSync::runSyncWorker(const SyncWorkerTiming& timing, const std::string& configPath,
                              std::stop_token stop, Runtime& runtime, LivenessBeacon beacon) {
  // A cycle may hold a hundred panel requests and a regeneration's programs, each at its time
  // limit: every one of them that ends counts as the worker being alive.
  ProgressBinding progress(beacon);
  logLine("DEBUG: Starting sync worker...");
  if (auto ok = updateConfigFromPanel(config_, configPath); !ok) {
    logf("Warning: Failed to update config from panel: {}", ok.error().message);
    logLine("Using local configuration...");
  }
  if (!runtime.sleepUntil(runtime.steadyNow() + timing.StartPause, stop)) return;
  (void)performFullSync();  // it logs its own failure; the worker's cycles go on regardless
  beacon.alive();

  // Ticks fall on a fixed grid counted from here. After a cycle, every grid point that has passed
  // collapses into one tick, so a long cycle is followed by at most one cycle at once.
  logLine("DEBUG: Entering sync worker loop...");
  std::vector<PeriodicJob> jobs;
  jobs.push_back({timing.Period, [this, beacon, &runtime] {
                    runSyncCycle(runtime.now());
                    beacon.alive();
                  }});
  runPeriodic(jobs, runtime, stop);
}

std::optional<PanelOutage::Report> PanelOutage::record(const Result<>& heartbeat, const Time& now) {
  if (heartbeat) {
    const bool wasDeclared = declared_;
    failedInARow_ = 0;
    declared_ = false;
    setGauge(counters().Panel.UnreachableSinceSeconds, 0);
    if (!wasDeclared) return std::nullopt;
    return Report{LogPriority::Notice,
                  "Panel reachable again (unreachable since " + formatDateTime(since_) + ")"};
  }
  if (failedInARow_++ == 0) since_ = toLocal(now);
  if (declared_ || failedInARow_ < kFailedCyclesToWarn) return std::nullopt;
  declared_ = true;
  setGauge(counters().Panel.UnreachableSinceSeconds, since_.UnixSeconds);
  return Report{
      LogPriority::Warning,
      fmt::format("Warning: panel unreachable since {} ({} sync cycles in a row failed): {}",
                  formatDateTime(since_), failedInARow_, heartbeat.error().message)};
}

LivenessBeacon registerSyncWorker(Liveness& liveness) {
  // The first round waits for the panel's settings and a full sync, each within its time limits.
  return liveness.watch("sync worker",
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            SyncWorkerTiming{}.StartPause + SyncWorkerTiming{}.Period) +
                            kWorkerStallMargin);
}

}  // namespace kerv
