// The event queue's statements.
#include "store/events.h"

namespace kerv {

namespace {

// Drops the changed-row count and keeps only the error, so an UPDATE whose id matches no row still
// counts as success.
Result<> done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Columns not named here, such as status and attempts, take their schema defaults.
constexpr std::string_view kQueueEvent = "INSERT INTO sync_queue (action, payload) VALUES (?, ?)";

Result<> addToSyncQueue(Db& db, const std::string& action, const std::string& payload) {
  return done(db.exec(kQueueEvent, {action, payload}));
}

// Runs on the caller's connection, so inside a transaction the event commits or rolls back with
// the change.
Result<> addToSyncQueue(DbConn& conn, const std::string& action, const std::string& payload) {
  return done(conn.exec(kQueueEvent, {action, payload}));
}

Result<> queueEventOfChange(DbConn& conn, const std::string& action, const std::string& payload) {
  auto queued = conn.savepoint([&](DbConn& c) { return addToSyncQueue(c, action, payload); });
  // An ended transaction can't commit, so its error must reach the caller; otherwise the savepoint
  // has already undone the failed insert.
  if (!queued && conn.transactionEnded()) return queued;
  return {};  // a failure to queue alone is silent: the change must not be refused for its event
}

Result<std::vector<SyncEvent>> getPendingSyncItems(Db& db) {
  std::vector<SyncEvent> events;
  auto r = db.query(
      "SELECT id, action, payload "
      "FROM sync_queue "
      "WHERE status = 'pending' AND attempts < ? "
      "ORDER BY created_at ASC "
      "LIMIT ?",
      {kSyncMaxAttempts, kSyncBatchLimit}, [&](const SqlRow& row) {
        if (row.isNull(1) || row.isNull(2)) return true;
        events.push_back(SyncEvent{row.integer(0), row.text(1), row.text(2)});
        return true;
      });
  // A failure partway discards the events already gathered.
  if (!r) return std::unexpected(r.error());
  return events;
}

Result<> markSyncItemProcessed(Db& db, int64_t id) {
  return done(
      db.exec("UPDATE sync_queue "
              "SET status = 'processed', processed_at = CURRENT_TIMESTAMP "
              "WHERE id = ?",
              {id}));
}

// Status stays untouched: the item is offered again until attempts reaches kSyncMaxAttempts, when
// getPendingSyncItems stops selecting it.
Result<> incrementSyncAttempts(Db& db, int64_t id) {
  return done(db.exec("UPDATE sync_queue SET attempts = attempts + 1 WHERE id = ?", {id}));
}

}  // namespace kerv
