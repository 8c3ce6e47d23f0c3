// The API's batch replacement of the active keys, the router records, and the two routes that start
// a synchronisation with the panel. The full syncs they start run in the background and are not
// tracked; their outcome is only logged (sync.cpp).
#include <chrono>
#include <string>
#include <vector>

#include "api/api.h"
#include "singbox/singbox.h"
#include "store/database.h"
#include "support/json_write.h"
#include "sync/panel.h"
#include "sync/settings.h"
#include "sync/sync.h"

namespace kerv {
namespace {

// One client router as the API lists it.
struct Router {
  std::string ID;
  std::string Name;
  Time LastSeen;         // zero time when NULL
  std::string LastIP;    // empty when NULL
  std::string Metadata;  // empty when NULL
};

void writeRouterJson(JsonWriter& w, const Router& r) {
  w.beginObject();
  w.member("id", r.ID);
  w.member("name", r.Name);
  w.member("last_seen", r.LastSeen);
  w.member("last_ip", r.LastIP);
  w.member("metadata", r.Metadata);
  w.endObject();
}

}  // namespace

ApiResponse batchUpdateUsersHandler(const ApiRequest& req) {
  // Same shape as the panel's key list: {"users": [User...]}, each element type-checked whole,
  // though only uuid, expires_at, router_id and email are stored.
  auto users = decodeUsersAnswer(req.Body);
  if (!users) return errorResponse(400, "Invalid request");

  std::vector<std::string> uuids;
  uuids.reserve(users->size());
  for (const auto& u : *users) uuids.push_back(u.UUID);
  // The replaced row takes the column defaults for what is not named: router_name NULL, max_ips 4,
  // created_at now. Expiry times are stored in UTC.
  auto applied = replaceActiveKeys(uuids, [&](DbConn& conn) -> Result<> {
    for (const auto& u : *users) {
      auto ok = conn.exec(
          "INSERT OR REPLACE INTO users (uuid, expires_at, is_active, router_id, email) "
          "VALUES (?, ?, 1, ?, ?)",
          {u.UUID, toUTC(u.ExpiresAt), u.RouterID, u.Email});
      if (!ok) return std::unexpected(ok.error());
    }
    return {};
  });
  if (!applied) return errorResponse(500, applied.error().message);

  if (auto ok = regenerateSingBoxConfig(); !ok) {
    return errorResponse(500, "Failed to regenerate config: " + ok.error().message);
  }
  return jsonResponse(
      200, JsonObject{{"message", "Updated " + std::to_string(users->size()) + " users"}});
}

ApiResponse getRoutersHandler(const ApiRequest&) {
  std::vector<Router> routers;
  auto ok = db->query("SELECT id, name, last_seen, last_ip, metadata FROM routers", {},
                      [&](const SqlRow& row) {
                        // A row that cannot be read as texts and a time is left out.
                        if (row.isNull(0) || row.isNull(1)) return true;
                        Router r;
                        r.ID = row.text(0);
                        r.Name = row.text(1);
                        if (!row.isNull(2)) {
                          auto seen = row.time(2);
                          if (!seen) return true;
                          r.LastSeen = *seen;
                        }
                        if (!row.isNull(3)) r.LastIP = row.text(3);
                        if (!row.isNull(4)) r.Metadata = row.text(4);
                        routers.push_back(std::move(r));
                        return true;
                      });
  if (!ok) return errorResponse(500, ok.error().message);

  JsonWriter w;
  w.beginObject();
  w.key("routers");
  if (routers.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& r : routers) writeRouterJson(w, r);
    w.endArray();
  }
  w.endObject();
  return jsonTextResponse(200, w.take());
}

ApiResponse updateRouterHandler(const ApiRequest& req) {
  std::string name, metadata;
  if (!decodeObject(req.Body, {{"name", &name}, {"metadata", &metadata}})) {
    return errorResponse(400, "Invalid request");
  }
  auto ok = db->exec(
      "INSERT OR REPLACE INTO routers (id, name, last_seen, last_ip, metadata) "
      "VALUES (?, ?, CURRENT_TIMESTAMP, ?, ?)",
      {req.param("id"), name, req.ClientAddress, metadata});
  if (!ok) return errorResponse(500, ok.error().message);
  return jsonResponse(200, JsonObject{{"message", "Router updated"}});
}

ApiResponse forceSyncHandler(const ApiRequest&) {
  startFullSyncInBackground();
  return jsonResponse(200, JsonObject{{"message", "Sync triggered"}});
}

ApiResponse syncTriggerHandler(const ApiRequest&) {
  if (auto ok = updateConfigFromPanel(); !ok) {
    return jsonResponse(500, JsonObject{{"error", "Failed to update config: " + ok.error().message},
                                        {"success", false}});
  }
  startFullSyncInBackground();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return jsonResponse(
      200, JsonObject{
               {"message", "Sync triggered successfully"}, {"success", true}, {"timestamp", now}});
}

}  // namespace kerv
