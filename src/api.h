// The management HTTP API: request and answer records shared by the router and every handler, the
// answer helpers, and the 29 handlers with the route table. The HTTP server library stays behind
// api.cpp; handlers see only these records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_write.h"

namespace kerv {

struct ApiRequest {
  std::string Method;
  std::string Path;                               // percent-decoded path
  std::map<std::string, std::string> PathParams;  // "uuid", "id"
  std::vector<std::pair<std::string, std::string>> Query;  // in request order
  std::string Body;
  std::string ClientAddress;  // canonical peer address (dotted IPv4 also for v4-mapped peers)

  // The first value of a query parameter, when present (even if empty).
  std::optional<std::string> queryParam(const std::string& name) const;
  const std::string& param(const std::string& name) const;  // path parameter ("" when absent)
};

struct ApiResponse {
  int Status = 200;
  std::string ContentType;  // empty: no body
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers (Location)
};

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// A JSON answer: the value written compactly.
ApiResponse jsonResponse(int status, const JsonValue& body);
// A JSON answer whose compact text is already rendered (typed records).
ApiResponse jsonTextResponse(int status, std::string json);
// {"error": message}
ApiResponse errorResponse(int status, const std::string& message);

using ApiHandler = ApiResponse (*)(const ApiRequest&);

// Public liveness page and the whitelist test.
ApiResponse publicCheckHandler(const ApiRequest&);
bool isWhitelisted(const std::string& clientAddress);

// Keys, routers and configuration.
ApiResponse createUserHandler(const ApiRequest&);
ApiResponse deleteUserHandler(const ApiRequest&);
ApiResponse getUsersHandler(const ApiRequest&);
ApiResponse batchUpdateUsersHandler(const ApiRequest&);
ApiResponse getRoutersHandler(const ApiRequest&);
ApiResponse updateRouterHandler(const ApiRequest&);
ApiResponse getSingBoxConfigHandler(const ApiRequest&);
ApiResponse reloadConfigHandler(const ApiRequest&);
ApiResponse getRouterConfigHandler(const ApiRequest&);
ApiResponse forceSyncHandler(const ApiRequest&);
ApiResponse syncTriggerHandler(const ApiRequest&);
// Traffic statistics.
ApiResponse getUserTrafficHandler(const ApiRequest&);
ApiResponse getTopDomainsHandler(const ApiRequest&);
ApiResponse pushStatsHandler(const ApiRequest&);
ApiResponse getKeyStatsHandler(const ApiRequest&);
ApiResponse getKeyDomainsHandler(const ApiRequest&);
ApiResponse getServerStatsHandler(const ApiRequest&);
ApiResponse getTopUsersHandler(const ApiRequest&);
ApiResponse getAllKeysMonthlyStatsHandler(const ApiRequest&);
ApiResponse getKeyMonthlyStatsHandler(const ApiRequest&);
// Status, metrics and enforcement.
ApiResponse getOnlineStatusHandler(const ApiRequest&);
ApiResponse getKeysConnectionsHandler(const ApiRequest&);
ApiResponse getDebugConnectionsHandler(const ApiRequest&);
ApiResponse getCurrentMetricsHandler(const ApiRequest&);
ApiResponse getMetricsHistoryHandler(const ApiRequest&);
ApiResponse getBlockedKeysHandler(const ApiRequest&);
ApiResponse unblockKeyHandler(const ApiRequest&);
ApiResponse healthCheckHandler(const ApiRequest&);
ApiResponse getServerInfoHandler(const ApiRequest&);

}  // namespace kerv
