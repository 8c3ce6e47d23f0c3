// Traffic statistics endpoints: per-key traffic by domain, month summaries, the busiest keys and
// domains, and the push of traffic rows. They read the raw table traffic (rows younger than 7
// days) and traffic_monthly (older rows summed per key and month by the roll-up), so the month's
// traffic of a key is its traffic_monthly row plus its remaining raw rows. Every answer object is
// built from a hash map (keys sorted); lists that collected no row are written as null.
#include <algorithm>

#include "api/api.h"
#include "store/database.h"
#include "store/traffic.h"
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

std::string currentMonth(Runtime& runtime) { return monthText(runtime.now()); }

// A total read from the database; 0 when the database is missing or the read fails.
template <class Read>
int64_t totalOr0(Db& db, Read&& read) {
  Result<int64_t> r = read(db);
  return r ? *r : 0;
}

// A list that collected nothing is written as null.
JsonValue listOrNull(JsonArray list) {
  if (list.empty()) return nullptr;
  return JsonValue(std::move(list));
}

// The window of a top-users period; a fixed modifier chosen by the period, never the request's
// text.
std::string_view windowStart(const std::string& period) {
  if (period == "1h") return kTopUsersWindowHour;
  if (period == "7d") return kTopUsersWindowWeek;
  return kTopUsersWindowDay;
}

}  // namespace

ApiResponse getUserTrafficHandler(const ApiContext& ctx, const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  auto rows = keyTrafficByDomain(ctx.Store, uuid);
  if (!rows) return errorResponse(500, rows.error().message);
  JsonArray stats;
  int64_t totalBytes = 0;
  for (auto& row : *rows) {
    totalBytes += row.Bytes;
    stats.emplace_back(JsonObject{
        {"bytes", row.Bytes}, {"domain", std::move(row.Domain)}, {"requests", row.Requests}});
  }
  return jsonResponse(200, JsonObject{{"stats", listOrNull(std::move(stats))},
                                      {"total_bytes", totalBytes},
                                      {"uuid", uuid}});
}

ApiResponse getTopDomainsHandler(const ApiContext& ctx, const ApiRequest&) {
  auto top = getTopDomains(ctx.Store, kTopDomainsLimit);
  if (!top) return errorResponse(500, top.error().message);
  JsonObject domains;
  for (const auto& [domain, total] : *top) domains.emplace(domain, total);
  return jsonResponse(200, JsonObject{{"domains", std::move(domains)}});
}

ApiResponse pushStatsHandler(const ApiContext& ctx, const ApiRequest& req) {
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
  // Each row stands alone and its error is ignored: routers resend nothing, and a failed row must
  // not stop the others.
  for (const auto& t : stats) (void)saveTrafficStats(ctx.Store, t.UUID, t.Domain, t.Bytes);
  return jsonResponse(
      200, JsonObject{{"message", "Saved " + std::to_string(stats.size()) + " stats records"}});
}

ApiResponse getKeyStatsHandler(const ApiContext& ctx, const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  std::string month = currentMonth(ctx.System);
  int64_t raw = totalOr0(ctx.Store, [&](Db& d) { return keyRawBytes(d, uuid); });
  int64_t monthly = totalOr0(ctx.Store, [&](Db& d) { return keyMonthBytes(d, uuid, month); });

  auto top = keyTopDomains(ctx.Store, uuid);
  if (!top) return errorResponse(500, top.error().message);
  JsonArray domains;
  for (auto& d : *top) {
    domains.emplace_back(JsonObject{{"name", std::move(d.Domain)}, {"traffic", d.Bytes}});
  }

  std::string lastSeen = keyLastSeen(ctx.Store, uuid).value_or("");
  return jsonResponse(200, JsonObject{{"domains", listOrNull(std::move(domains))},
                                      {"download", raw + monthly},
                                      {"last_seen", lastSeen},
                                      {"upload", int64_t{0}}});
}

ApiResponse getKeyDomainsHandler(const ApiContext& ctx, const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  struct Group {
    std::string Name;
    int64_t Bytes = 0;
    std::string LastSeen;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> indexOf;
  auto rows = keyDomainActivity(ctx.Store, uuid);
  if (!rows) return errorResponse(500, rows.error().message);
  for (auto& row : *rows) {
    std::string name =
        isYouTubeDomain(row.Domain) ? std::string(kVideoServiceMainDomain) : std::move(row.Domain);
    auto [it, added] = indexOf.try_emplace(name, groups.size());
    if (added) {
      groups.push_back({std::move(name), row.Bytes, std::move(row.LastSeen)});
    } else {
      Group& g = groups[it->second];
      g.Bytes += row.Bytes;
      if (row.LastSeen > g.LastSeen) g.LastSeen = std::move(row.LastSeen);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.Bytes > b.Bytes; });
  if (groups.size() > kKeyDomainGroupsLimit) groups.resize(kKeyDomainGroupsLimit);
  JsonArray list;
  for (auto& g : groups) {
    list.emplace_back(JsonObject{
        {"bytes", g.Bytes}, {"domain", std::move(g.Name)}, {"last_seen", std::move(g.LastSeen)}});
  }
  return jsonResponse(200, JsonObject{{"domains", listOrNull(std::move(list))}});
}

ApiResponse getServerStatsHandler(const ApiContext& ctx, const ApiRequest&) {
  std::string month = currentMonth(ctx.System);
  int64_t monthly = totalOr0(ctx.Store, [&](Db& d) { return monthBytes(d, month); });
  int64_t raw = totalOr0(ctx.Store, rawTrafficBytes);
  int64_t users = totalOr0(ctx.Store, [&](Db& d) { return countTrafficKeys(d, month); });
  return jsonResponse(
      200,
      JsonObject{{"total_bytes", monthly + raw}, {"total_users", users}, {"year_month", month}});
}

ApiResponse getKeyMonthlyStatsHandler(const ApiContext& ctx, const ApiRequest& req) {
  const std::string& uuid = req.param("uuid");
  std::string month = currentMonth(ctx.System);
  int64_t monthly = totalOr0(ctx.Store, [&](Db& d) { return keyMonthBytes(d, uuid, month); });
  int64_t raw = totalOr0(ctx.Store, [&](Db& d) { return keyRawBytes(d, uuid); });
  return jsonResponse(
      200, JsonObject{{"total_bytes", monthly + raw}, {"uuid", uuid}, {"year_month", month}});
}

ApiResponse getAllKeysMonthlyStatsHandler(const ApiContext& ctx, const ApiRequest&) {
  std::string month = currentMonth(ctx.System);
  auto totals = monthTotalsByKey(ctx.Store, month);
  if (!totals) return errorResponse(500, totals.error().message);
  JsonObject stats;
  for (auto& [uuid, total] : *totals) stats.insert_or_assign(std::move(uuid), total);
  return jsonResponse(200, JsonObject{{"stats", std::move(stats)}, {"year_month", month}});
}

ApiResponse getTopUsersHandler(const ApiContext& ctx, const ApiRequest& req) {
  std::string period = req.queryParam("period").value_or("24h");
  // Bound as a parameter: the database takes a decimal text as a number and refuses anything else.
  std::string limit = req.queryParam("limit").value_or(std::to_string(kTopUsersDefaultLimit));
  std::string_view since = windowStart(period);

  auto rows = topUsers(ctx.Store, since, limit);
  if (!rows) return errorResponse(500, rows.error().message);

  int64_t serverTotal = totalOr0(ctx.Store, [&](Db& d) { return rawTrafficBytesSince(d, since); });
  JsonArray users;
  for (auto& row : *rows) {
    double percentage = 0;
    if (serverTotal > 0) {
      percentage = static_cast<double>(row.Bytes) / static_cast<double>(serverTotal) * 100;
    }
    users.emplace_back(JsonObject{{"percentage", percentage},
                                  {"router_name", std::move(row.RouterName)},
                                  {"total_bytes", row.Bytes},
                                  {"uuid", std::move(row.UUID)}});
  }
  return jsonResponse(200, JsonObject{{"total_server_bytes", serverTotal},
                                      {"users", listOrNull(std::move(users))}});
}

}  // namespace kerv
