// The routers' statements.
#include "store/routers.h"

namespace kerv {

Result<std::vector<Router>> listRouters(Db& db) {
  std::vector<Router> routers;
  // The callback returns true for skipped rows too, so one bad row does not end the listing.
  auto ok = db.query("SELECT id, name, last_seen, last_ip, metadata FROM routers", {},
                     [&](const SqlRow& row) {
                       // A row that cannot be read as texts and a time is left out.
                       if (row.isNull(0) || row.isNull(1)) return true;
                       Router r;
                       r.ID = row.text(0);
                       r.Name = row.text(1);
                       if (!row.isNull(2)) {
                         auto seen = row.time(2);
                         // An unreadable time drops the whole router, while a NULL one keeps it
                         // with the zero time.
                         if (!seen) return true;
                         r.LastSeen = *seen;
                       }
                       if (!row.isNull(3)) r.LastIP = row.text(3);
                       if (!row.isNull(4)) r.Metadata = row.text(4);
                       routers.push_back(std::move(r));
                       return true;
                     });
  // A query that fails partway returns only the error; the routers collected so far are discarded.
  if (!ok) return std::unexpected(ok.error());
  return routers;
}

Result<> saveRouter(Db& db, std::string_view id, std::string_view name, std::string_view lastIP,
                    std::string_view metadata) {
  // Five columns take four arguments because last_seen is filled by SQLite. REPLACE deletes the
  // conflicting row first, so nothing of the old row carries over.
  auto ok = db.exec(
      "INSERT OR REPLACE INTO routers (id, name, last_seen, last_ip, metadata) "
      "VALUES (?, ?, CURRENT_TIMESTAMP, ?, ?)",
      {id, name, lastIP, metadata});
  if (!ok) return std::unexpected(ok.error());
  return {};
}

Result<> touchRouter(Db& db, std::string_view id, std::string_view lastIP) {
  // Arguments bind by position, so lastIP comes before id here. Name and metadata stay as they
  // are.
  auto ok = db.exec("UPDATE routers SET last_seen = CURRENT_TIMESTAMP, last_ip = ? WHERE id = ?",
                    {lastIP, id});
  if (!ok) return std::unexpected(ok.error());
  return {};
}

Result<int64_t> countRouters(Db& db) {
  int64_t count = 0;
  // COUNT(DISTINCT id) skips NULLs: ids a, a, NULL count as 1, though listRouters can return both
  // a rows.
  auto ok = db.query("SELECT COUNT(DISTINCT id) FROM routers", {}, [&](const SqlRow& row) {
    if (!row.isNull(0)) count = row.integer(0);
    return false;
  });
  if (!ok) return std::unexpected(ok.error());
  return count;
}

}  // namespace kerv
