// Panel synchronisation: the sync worker that keeps the agent and the panel in step, the full sync
// (register, pull the key list, store it, regenerate) and the sending of queued key events. The
// protocol itself is in panel.h, the settings pull in settings.h.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/config.h"
#include "store/database.h"
#include "store/keys.h"
#include "support/coalescer.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/mutex.h"
#include "support/periodic.h"
#include "support/task_group.h"
#include "support/timefmt.h"

namespace kerv {

// Puts the sync worker on the watchdog's liveness list (support/liveness.h), before its thread runs
// runSyncWorker with the default timing and the beacon returned.
LivenessBeacon registerSyncWorker(Liveness& liveness);

// Replaces the set of active keys with the panel's list in one transaction: every key is set
// inactive, then each listed key is inserted or replaced whole and active (its is_active ignored),
// times stored in UTC. On any failure the transaction is rolled back and nothing changes. Keys the
// list leaves out lose their IP-limit block entries, so a later unblock cannot bring them back.
Result<> syncUsersToLocal(Db& db, BlockedKeys& blocks, const std::vector<User>& users);

// The transaction shared by the full sync and the batch endpoint: sets every key inactive and then
// writes the listed keys active in the given form (store/keys.h replaceUsers), in one transaction.
// Run as one block transition (BlockedKeys::changeKeySet): after the commit every key the list
// leaves out loses its IP-limit block entry, so no unblock can revive it, and every blocked key the
// list sets active again loses its entry too (logged as "[ENFORCER] UNBLOCKING %s (%s) by the key
// list"), so the enforcer judges it again on its next pass. Errors: the failure of opening, of a
// statement or of the commit; after a failure nothing of the list is applied and every block
// stays.
Result<> replaceActiveKeys(Db& db, BlockedKeys& blocks, const std::vector<User>& users,
                           UserRecordForm form);

// The panel's outage as the sync cycles see it. A heartbeat that gets no answer (any status is an
// answer) is logged at debug priority only, and one lost cycle is no news; after
// kFailedCyclesToWarn failed cycles in a row the operator is told once, and once more when the
// panel answers again. The state also feeds the gauge counters().Panel.UnreachableSinceSeconds.
// Not thread-safe: the sync worker's cycles use it one after another.
class PanelOutage {
 public:
  static constexpr int kFailedCyclesToWarn = 3;

  struct Report {
    LogPriority Priority;
    std::string Message;
  };
  // Records one cycle's heartbeat at wall time now. Returns the line to log when the outage is
  // declared ("Warning: panel unreachable since <local date and time> (3 sync cycles in a row
  // failed): <error>") or when the panel answers after one was declared ("Panel reachable again
  // (unreachable since <local date and time>)", notice), nothing otherwise.
  std::optional<Report> record(const Result<>& heartbeat, const Time& now);

 private:
  int failedInARow_ = 0;  // cycles since the last answer
  Time since_;            // wall time of the first of them
  bool declared_ = false;
};

struct SyncWorkerTiming {
  std::chrono::milliseconds StartPause{1000};
  std::chrono::milliseconds Period{300000};
};

// The panel synchronisation of one agent over its configuration, its regeneration (and the
// regeneration's store) and its blocked keys. The app makes one; the sync worker and the API's sync
// routes share it.
class PanelSync {
 public:
  PanelSync(ConfigStore& config, Regenerator& regen, BlockedKeys& blocks);
  PanelSync(const PanelSync&) = delete;
  PanelSync& operator=(const PanelSync&) = delete;

  // Registers with the panel, pulls the key list, stores it (syncUsersToLocal) and regenerates
  // sing-box's configuration; every outcome is logged. The first failure of registration, the pull
  // or the store ends it and is returned; a failed regeneration is returned too, after "DEBUG: Full
  // sync completed". The first failed full sync after a successful one (or the start) is also told
  // at warning priority ("Warning: full sync failed to <step>: <error>"), and the next success at
  // notice ("Full sync completed again (failing since <local date and time>)"). Full syncs run one
  // at a time: a call waits for one already running.
  Result<> performFullSync() EXCLUDES(fullSyncMutex_);

  // Makes sure a performFullSync starts after this call, on a background thread (the API's sync
  // routes), and returns at once. Calls made while a background run is in progress share one
  // further run after it; at most one background thread exists.
  void startFullSyncInBackground();
  // Waits until no full sync started by startFullSyncInBackground is running or due (tests).
  void waitForBackgroundSyncs();
  // Shutdown: abandons the background run in progress (its panel requests and child programs end at
  // once), drops the runs due, joins the runner; later requests are ignored.
  void stopBackgroundSyncs();
  // Puts the background runner's thread on the liveness list (before the first request).
  void watchBackgroundSyncs(Liveness& liveness);

  // Sends the pending queued events (at most 100, oldest first, fewer than 3 attempts) one after
  // another; a sent event is marked processed, a failed one gets one more attempt. Logs every step.
  void processSyncQueue();

  // One sync cycle: heartbeat, queued events, regeneration, expiry check (each logged, each run
  // whatever the previous one gave).
  void runSyncCycle(const Time& now);

  // The sync worker: pulls the settings (a failure leaves the loaded configuration in use), waits
  // StartPause, runs one full sync and then a sync cycle every Period (production: 1 s and 300 s,
  // the fixed configuration path). The cycle timer starts after the full sync; a tick that falls
  // due while a cycle runs waits for it, and several missed ticks collapse into one. Returns when
  // stop is requested; the wait ends at once, a cycle in progress ends with its abandoned requests.
  // beacon is told after every round and after every panel request and child program within one
  // (support/liveness.h), also those of a regeneration another thread runs while this one waits.
  void runSyncWorker(const SyncWorkerTiming& timing, const std::string& configPath,
                     std::stop_token stop, Runtime& runtime, LivenessBeacon beacon = {});

  Regenerator& regenerator() const { return regen_; }

 private:
  Result<> backgroundFullSync();
  // The steps of performFullSync; step names the one that failed ("register server", ...).
  Result<> fullSyncSteps(std::string_view& step) REQUIRES(fullSyncMutex_);
  void reportFullSync(const Result<>& run, std::string_view step) REQUIRES(fullSyncMutex_);

  ConfigStore& config_;  // read by every panel request; written by the settings pull
  Regenerator& regen_;
  BlockedKeys& blocks_;
  // Touched only by runSyncCycle, which the sync worker alone runs.
  PanelOutage outage_;
  // Full syncs take turns: a sync started by the API while another runs waits for it.
  Mutex fullSyncMutex_;
  // Set from the first failed full sync until one succeeds.
  std::optional<Time> fullSyncFailingSince_ GUARDED_BY(fullSyncMutex_);
  // Background full syncs: requests arriving during a run share one more run after it, which sees
  // the panel as it is after every one of them: no thread per request, and no stale run queued
  // behind newer data. The runner is a task of its own, so shutdown can abandon and join it.
  Coalescer<Result<>> backgroundSyncs_;
  TaskGroup backgroundTasks_;
};

}  // namespace kerv
