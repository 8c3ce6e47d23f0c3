// The queue of events for the panel (table sync_queue): key creations and deletions wait there
// until the sync worker has sent them. An event that failed kSyncMaxAttempts times stays in the
// table but is no longer handed out.
//
// Every function takes the database it works on and returns SQLite's error text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/database.h"
#include "support/error.h"

namespace kerv {

// How many pending events one drain of the queue takes at most.
inline constexpr int64_t kSyncBatchLimit = 100;
// Failed sends after which an event is given up.
inline constexpr int64_t kSyncMaxAttempts = 3;

// One queued panel event.
struct SyncEvent {
  int64_t ID = 0;
  std::string Action;
  std::string Payload;
};

// Queues one pending event for the panel.
Result<> addToSyncQueue(Db& db, const std::string& action, const std::string& payload);
// The same on a leased connection, inside the caller's transaction: the event is stored only if
// the change it describes commits with it.
Result<> addToSyncQueue(DbConn& conn, const std::string& action, const std::string& payload);
// Queues the event of a change inside the caller's Db::transaction, under a savepoint: the event
// commits with the change when both can be written, and when only the event cannot (the queue
// unusable), the event is dropped silently and the change goes on (the panel learns of it from
// its next full key list). Fails only when the failure ended the transaction, the change then
// being lost with it (see Db::transaction), with that error.
Result<> queueEventOfChange(DbConn& conn, const std::string& action, const std::string& payload);
// The kSyncBatchLimit oldest pending events with fewer than kSyncMaxAttempts failed attempts,
// oldest first.
Result<std::vector<SyncEvent>> getPendingSyncItems(Db& db);
// Marks an event sent (status 'processed', processed_at now).
Result<> markSyncItemProcessed(Db& db, int64_t id);
// Counts one failed send of an event.
Result<> incrementSyncAttempts(Db& db, int64_t id);

}  // namespace kerv
