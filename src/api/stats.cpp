// Traffic statistics endpoints: per-key traffic by domain, month summaries, the busiest keys and
// domains, and the push of traffic rows. They read the raw table traffic (rows younger than 7
// days) and traffic_monthly (older rows summed per key and month by the roll-up), so the month's
// traffic of a key is its traffic_monthly row plus its remaining raw rows. Every answer object is
// built from a hash map (keys sorted); lists that collected no row are written as null.
#include <algorithm>

#include "api/api.h"
#include "store/database.h"
#include "support/constants.h"
#include "support/json_read.h"
#include "tracking/stats_rollup.h"

namespace kerv {

namespace {

// True when the domain contains any of the video service's domains (letter case significant).
bool isYouTubeDomain(std::string_view domain) {
  for (std::string_view d : kVideoServiceDomains) {
    if (domain.find(d) != std::string_view::npos) return true;
  }
  return false;
}

std::string currentMonth() { return monthText(timeNow()); }

// A single-value query whose value stays 0 when it fails or yields NULL.
int64_t queryInt(std::string_view sql, std::initializer_list<SqlValue> args) {
  int64_t value = 0;
  if (!db) return value;
  (void)db->query(sql, args, [&](const SqlRow& row) {
    if (!row.isNull(0)) value = row.integer(0);
    return false;
  });
  return value;
}

// A list that collected nothing is written as null.
JsonValue listOrNull(JsonArray list) {
  if (list.empty()) return nullptr;
  return JsonValue(std::move(list));
}

Result<> dbMissing() { return fail("database is not open"); }

// The start of a top-users window; a fixed text chosen by the period, never the request's text.
std::string_view windowStart(const std::string& period) {
  if (period == "1h") return "datetime('now', '-1 hour')";
  if (period == "7d") return "datetime('now', '-7 days')";
  return "datetime('now', '-24 hours')";
}

}  // namespace

ApiResponse getUserTrafficHandler(const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  JsonArray stats;
  int64_t totalBytes = 0;
  auto r = db ? db->query(
                    "SELECT domain, SUM(bytes) as total, COUNT(*) as requests FROM traffic "
                    "WHERE uuid = ? AND timestamp > datetime('now', '-30 days') "
                    "GROUP BY domain ORDER BY total DESC",
                    {std::string_view(uuid)},
                    [&](const SqlRow& row) {
                      if (row.isNull(0) || row.isNull(1)) return true;
                      int64_t total = row.integer(1);
                      totalBytes += total;
                      stats.emplace_back(JsonObject{
                          {"bytes", total}, {"domain", row.text(0)}, {"requests", row.integer(2)}});
                      return true;
                    })
              : dbMissing();
  if (!r) return errorResponse(500, r.error().message);
  return jsonResponse(200, JsonObject{{"stats", listOrNull(std::move(stats))},
                                      {"total_bytes", totalBytes},
                                      {"uuid", uuid}});
}

ApiResponse getTopDomainsHandler(const ApiRequest&) {
  if (!db) return errorResponse(500, dbMissing().error().message);
  auto top = getTopDomains(20);
  if (!top) return errorResponse(500, top.error().message);
  JsonObject domains;
  for (const auto& [domain, total] : *top) domains.emplace(domain, total);
  return jsonResponse(200, JsonObject{{"domains", std::move(domains)}});
}

ApiResponse pushStatsHandler(const ApiRequest& req) {
  struct Traffic {
    std::string UUID;
    std::string Domain;
    int64_t Bytes = 0;
    Time Timestamp;  // decoded (a malformed one fails the request) but not used
  };
  std::vector<Traffic> stats;
  auto decoded =
      decodeObject(req.Body, {{"stats", JsonCustomField([&stats](JsonElement list) -> Result<> {
                                 simdjson::dom::array arr;
                                 if (list.get_array().get(arr)) return fail("stats is not a list");
                                 for (JsonElement e : arr) {
                                   Traffic t;
                                   if (!e.is_null()) {
                                     auto r = decodeFields(e, {{"uuid", &t.UUID},
                                                               {"domain", &t.Domain},
                                                               {"bytes", &t.Bytes},
                                                               {"timestamp", &t.Timestamp}});
                                     if (!r) return r;
                                   }
                                   stats.push_back(std::move(t));
                                 }
                                 return {};
                               })}});
  if (!decoded) return errorResponse(400, "Invalid request");
  for (const auto& t : stats) (void)saveTrafficStats(t.UUID, t.Domain, t.Bytes);
  return jsonResponse(
      200, JsonObject{{"message", "Saved " + std::to_string(stats.size()) + " stats records"}});
}

ApiResponse getKeyStatsHandler(const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  std::string month = currentMonth();
  int64_t raw = queryInt("SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = ?",
                         {std::string_view(uuid)});
  int64_t monthly =
      queryInt("SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE uuid = ? AND year_month = ?",
               {std::string_view(uuid), std::string_view(month)});

  JsonArray domains;
  auto r = db ? db->query(
                    "SELECT domain, SUM(bytes) as total FROM traffic WHERE uuid = ? "
                    "GROUP BY domain ORDER BY total DESC LIMIT 10",
                    {std::string_view(uuid)},
                    [&](const SqlRow& row) {
                      if (row.isNull(0) || row.isNull(1)) return true;
                      domains.emplace_back(
                          JsonObject{{"name", row.text(0)}, {"traffic", row.integer(1)}});
                      return true;
                    })
              : dbMissing();
  if (!r) return errorResponse(500, r.error().message);

  std::string lastSeen;
  (void)db->query("SELECT MAX(timestamp) FROM traffic WHERE uuid = ?", {std::string_view(uuid)},
                  [&](const SqlRow& row) {
                    if (!row.isNull(0)) lastSeen = row.text(0);
                    return false;
                  });
  return jsonResponse(200, JsonObject{{"domains", listOrNull(std::move(domains))},
                                      {"download", raw + monthly},
                                      {"last_seen", lastSeen},
                                      {"upload", int64_t{0}}});
}

ApiResponse getKeyDomainsHandler(const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  struct Group {
    std::string Name;
    int64_t Bytes = 0;
    std::string LastSeen;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> indexOf;
  auto r = db ? db->query(
                    "SELECT domain, SUM(bytes) as total, MAX(timestamp) as last_seen FROM traffic "
                    "WHERE uuid = ? AND timestamp > datetime('now', '-30 days') "
                    "AND domain != '' AND domain GLOB '*[a-zA-Z]*' "
                    "GROUP BY domain ORDER BY total DESC",
                    {std::string_view(uuid)},
                    [&](const SqlRow& row) {
                      if (row.isNull(0) || row.isNull(1) || row.isNull(2)) return true;
                      std::string domain = row.text(0);
                      std::string name = isYouTubeDomain(domain)
                                             ? std::string(kVideoServiceMainDomain)
                                             : std::move(domain);
                      int64_t total = row.integer(1);
                      std::string lastSeen = row.text(2);
                      auto [it, added] = indexOf.try_emplace(name, groups.size());
                      if (added) {
                        groups.push_back({std::move(name), total, std::move(lastSeen)});
                      } else {
                        Group& g = groups[it->second];
                        g.Bytes += total;
                        if (lastSeen > g.LastSeen) g.LastSeen = std::move(lastSeen);
                      }
                      return true;
                    })
              : dbMissing();
  if (!r) return errorResponse(500, r.error().message);
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.Bytes > b.Bytes; });
  if (groups.size() > 50) groups.resize(50);
  JsonArray list;
  for (auto& g : groups) {
    list.emplace_back(JsonObject{
        {"bytes", g.Bytes}, {"domain", std::move(g.Name)}, {"last_seen", std::move(g.LastSeen)}});
  }
  return jsonResponse(200, JsonObject{{"domains", listOrNull(std::move(list))}});
}

ApiResponse getServerStatsHandler(const ApiRequest&) {
  std::string month = currentMonth();
  int64_t monthly =
      queryInt("SELECT COALESCE(SUM(bytes), 0) FROM traffic_monthly WHERE year_month = ?",
               {std::string_view(month)});
  int64_t raw = queryInt("SELECT COALESCE(SUM(bytes), 0) FROM traffic", {});
  int64_t users = queryInt(
      "SELECT COUNT(DISTINCT uuid) FROM ("
      "SELECT uuid FROM traffic_monthly WHERE year_month = ? "
      "UNION SELECT uuid FROM traffic WHERE uuid != '')",
      {std::string_view(month)});
  return jsonResponse(
      200,
      JsonObject{{"total_bytes", monthly + raw}, {"total_users", users}, {"year_month", month}});
}

ApiResponse getKeyMonthlyStatsHandler(const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  std::string month = currentMonth();
  int64_t monthly =
      queryInt("SELECT COALESCE(bytes, 0) FROM traffic_monthly WHERE year_month = ? AND uuid = ?",
               {std::string_view(month), std::string_view(uuid)});
  int64_t raw = queryInt("SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE uuid = ?",
                         {std::string_view(uuid)});
  return jsonResponse(
      200, JsonObject{{"total_bytes", monthly + raw}, {"uuid", uuid}, {"year_month", month}});
}

ApiResponse getAllKeysMonthlyStatsHandler(const ApiRequest&) {
  std::string month = currentMonth();
  JsonObject stats;
  auto r = db ? db->query(
                    "SELECT uuid, SUM(bytes) as total FROM ("
                    "SELECT uuid, bytes FROM traffic_monthly WHERE year_month = ? "
                    "UNION ALL "
                    "SELECT uuid, SUM(bytes) as bytes FROM traffic WHERE uuid != '' GROUP BY uuid"
                    ") GROUP BY uuid",
                    {std::string_view(month)},
                    [&](const SqlRow& row) {
                      if (row.isNull(0) || row.isNull(1)) return true;
                      stats.insert_or_assign(row.text(0), row.integer(1));
                      return true;
                    })
              : dbMissing();
  if (!r) return errorResponse(500, r.error().message);
  return jsonResponse(200, JsonObject{{"stats", std::move(stats)}, {"year_month", month}});
}

ApiResponse getTopUsersHandler(const ApiRequest& req) {
  std::string period = req.queryParam("period").value_or("24h");
  // Bound as a parameter: the database takes a decimal text as a number and refuses anything else.
  std::string limit = req.queryParam("limit").value_or("10");
  std::string_view since = windowStart(period);

  struct Row {
    std::string UUID;
    std::string RouterName;
    int64_t TotalBytes = 0;
  };
  std::vector<Row> rows;
  std::string sql =
      "SELECT u.uuid, u.router_id, r.name as router_name, SUM(t.bytes) as total_bytes "
      "FROM traffic t LEFT JOIN users u ON t.uuid = u.uuid "
      "LEFT JOIN routers r ON u.router_id = r.id "
      "WHERE t.timestamp > " +
      std::string(since) + " GROUP BY u.uuid ORDER BY total_bytes DESC LIMIT ?";
  auto r =
      db ? db->query(
               sql, {std::string_view(limit)},
               [&](const SqlRow& row) {
                 // Traffic of keys that are not in users groups under a NULL uuid.
                 if (row.isNull(0) || row.isNull(3)) return true;
                 rows.push_back({row.text(0), row.isNull(2) ? "" : row.text(2), row.integer(3)});
                 return true;
               })
         : dbMissing();
  if (!r) return errorResponse(500, r.error().message);

  int64_t serverTotal = queryInt(
      "SELECT COALESCE(SUM(bytes), 0) FROM traffic WHERE timestamp > " + std::string(since), {});
  JsonArray users;
  for (auto& row : rows) {
    double percentage = 0;
    if (serverTotal > 0) {
      percentage = static_cast<double>(row.TotalBytes) / static_cast<double>(serverTotal) * 100;
    }
    users.emplace_back(JsonObject{{"percentage", percentage},
                                  {"router_name", std::move(row.RouterName)},
                                  {"total_bytes", row.TotalBytes},
                                  {"uuid", std::move(row.UUID)}});
  }
  return jsonResponse(200, JsonObject{{"total_server_bytes", serverTotal},
                                      {"users", listOrNull(std::move(users))}});
}

}  // namespace kerv
