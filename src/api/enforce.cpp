// Connection and enforcement endpoints: which keys are online, the source addresses per key, the
// raw connection table, the blocked keys, and the manual unblock. Each answer is built from one
// query of the connection table (one consistent view of it, taken under the table's reader lock);
// the blocked-keys table is changed only through its block transitions (store/blocked_keys.h).
#include <algorithm>
#include <map>
#include <unordered_set>

#include "api/api.h"
#include "singbox/singbox.h"
#include "store/database.h"
#include "store/keys.h"
#include "support/json_read.h"
#include "support/log.h"
#include "support/netaddr.h"
#include "tracking/enforcer.h"
#include "tracking/logstream.h"

namespace kerv {

ApiResponse getOnlineStatusHandler(const ApiContext& ctx, const ApiRequest&) {
  JsonObject online;
  for (const auto& [uuid, flag] : getOnlineRoutersFromStream(ctx.Store, ctx.Connections))
    online.emplace(uuid, flag);
  return jsonResponse(200, online);
}

ApiResponse getKeysConnectionsHandler(const ApiContext& ctx, const ApiRequest&) {
  // UUID to its distinct source addresses.
  std::map<std::string, std::unordered_set<std::string>> ipsByKey;
  auto sources = ctx.Connections.sourcesByRouter();
  std::vector<std::string> names;
  names.reserve(sources.size());
  for (const auto& [router, ips] : sources) names.push_back(router);
  if (auto uuidOfRouter = activeUsersOfRouterNames(ctx.Store, names)) {
    for (auto& [router, ips] : sources) {
      auto found = uuidOfRouter->find(router);
      if (found != uuidOfRouter->end()) ipsByKey[found->second].merge(ips);
    }
  }
  JsonObject answer;
  for (auto& [uuid, ips] : ipsByKey) {
    // "ips" lists every distinct address; "count" counts clients as the enforcer does (an IPv6
    // /64 network is one client).
    JsonArray list;
    std::unordered_set<std::string> clients;
    for (const auto& ip : ips) {
      list.emplace_back(ip);
      clients.insert(countedClient(ip));
    }
    answer.emplace(uuid, JsonObject{{"count", static_cast<int64_t>(clients.size())},
                                    {"ips", std::move(list)}});
  }
  return jsonResponse(200, answer);
}

ApiResponse getDebugConnectionsHandler(const ApiContext& ctx, const ApiRequest&) {
  std::vector<std::pair<std::string, ConnectionInfo>> entries;
  ctx.Connections.forEach([&entries](const std::string& id, const ConnectionInfo& info) {
    entries.emplace_back(id, info);
  });
  // Keys sorted as texts, as for any object built from a hash map.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  JsonWriter w;
  w.beginObject();
  for (const auto& [id, info] : entries) {
    w.key(id);
    w.beginObject();
    w.member("RouterName", std::string_view(info.RouterName));
    w.member("SourceIP", std::string_view(info.SourceIP));
    w.member("LastSeen", info.LastSeen);
    w.endObject();
  }
  w.endObject();
  return jsonTextResponse(200, w.take());
}

ApiResponse getBlockedKeysHandler(const ApiContext& ctx, const ApiRequest&) {
  std::vector<JsonValue> blocked = getBlockedKeysInfo(ctx.Blocks);
  JsonValue list = nullptr;
  if (!blocked.empty()) list = JsonArray(std::move(blocked));
  return jsonResponse(200, JsonObject{{"blocked", std::move(list)}});
}

ApiResponse unblockKeyHandler(const ApiContext& ctx, const ApiRequest& req) {
  std::string uuid;
  auto decoded = decodeObject(req.Body, {{"uuid", &uuid}});
  if (!decoded || uuid.empty()) return errorResponse(400, "uuid required");

  // Removes the entry and reactivates the key in one step; a key revoked while it was blocked has
  // no entry any more and is answered as not blocked.
  auto unblocked = ctx.Blocks.unblockKey(uuid, ctx.System.now());
  // A failed write leaves the block in place: the operator is told, and may ask again.
  if (!unblocked) {
    logf("[ENFORCER] Failed to unblock {}: {}", uuid.substr(0, 8), unblocked.error().message);
    return errorResponse(unblocked.error());
  }
  const std::optional<std::string>& routerName = *unblocked;
  if (!routerName) return errorResponse(404, "key not blocked");

  if (auto r = ctx.Regen.regenerate(); !r) {
    logf("[ENFORCER] Failed to regenerate config after manual unblock: {}", r.error().message);
  }
  logf("[ENFORCER] MANUAL UNBLOCK {} ({})", *routerName, uuid.substr(0, 8));
  return jsonResponse(200, JsonObject{{"router_name", *routerName}, {"success", true}});
}

}  // namespace kerv
