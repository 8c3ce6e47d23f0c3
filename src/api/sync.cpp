// The API's batch replacement of the active keys, the router records, and the two routes that start
// a synchronisation with the panel. The full syncs they start run in the background and are not
// tracked; their outcome is only logged (sync.cpp).
#include "sync/sync.h"

#include <chrono>
#include <string>
#include <vector>

#include "api/api.h"
#include "singbox/singbox.h"
#include "store/database.h"
#include "store/routers.h"
#include "support/json_write.h"
#include "sync/panel.h"
#include "sync/settings.h"

namespace kerv {
namespace {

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

ApiResponse batchUpdateUsersHandler(const ApiContext& ctx, const ApiRequest& req) {
  // Same shape as the panel's key list: {"users": [User...]}, each element type-checked whole,
  // though only uuid, expires_at, router_id and email are stored.
  auto users = decodeUsersAnswer(req.Body);
  if (!users) return errorResponse(400, "Invalid request");

  // The replaced row takes the column defaults for what is not named: router_name NULL, max_ips 4,
  // created_at now. Expiry times are stored in UTC.
  auto applied = replaceActiveKeys(ctx.Store, ctx.Blocks, *users, UserRecordForm::Short);
  if (!applied) return errorResponse(applied.error());

  if (auto ok = ctx.Regen.regenerate(); !ok) {
    return errorResponse(500, "Failed to regenerate config: " + ok.error().message);
  }
  return jsonResponse(
      200, JsonObject{{"message", "Updated " + std::to_string(users->size()) + " users"}});
}

ApiResponse getRoutersHandler(const ApiContext& ctx, const ApiRequest&) {
  auto routers = listRouters(ctx.Store);
  if (!routers) return errorResponse(500, routers.error().message);

  JsonWriter w;
  w.beginObject();
  w.key("routers");
  if (routers->empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& r : *routers) writeRouterJson(w, r);
    w.endArray();
  }
  w.endObject();
  return jsonTextResponse(200, w.take());
}

ApiResponse updateRouterHandler(const ApiContext& ctx, const ApiRequest& req) {
  std::string name, metadata;
  if (!decodeObject(req.Body, {{"name", &name}, {"metadata", &metadata}})) {
    return errorResponse(400, "Invalid request");
  }
  auto ok = saveRouter(ctx.Store, req.param("id"), name, req.ClientAddress, metadata);
  if (!ok) return errorResponse(500, ok.error().message);
  return jsonResponse(200, JsonObject{{"message", "Router updated"}});
}

ApiResponse forceSyncHandler(const ApiContext& ctx, const ApiRequest&) {
  ctx.Sync.startFullSyncInBackground();
  return jsonResponse(200, JsonObject{{"message", "Sync triggered"}});
}

ApiResponse syncTriggerHandler(const ApiContext& ctx, const ApiRequest&) {
  if (auto ok = updateConfigFromPanel(ctx.Configuration); !ok) {
    return jsonResponse(500, JsonObject{{"error", "Failed to update config: " + ok.error().message},
                                        {"success", false}});
  }
  ctx.Sync.startFullSyncInBackground();
  const int64_t now = ctx.System.now().UnixSeconds;
  return jsonResponse(
      200, JsonObject{
               {"message", "Sync triggered successfully"}, {"success", true}, {"timestamp", now}});
}

}  // namespace kerv
