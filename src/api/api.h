// The management HTTP API: request and answer records shared by the router and every handler, the
// answer helpers, and the 30 handlers with the route table. The HTTP server library stays behind
// api.cpp; handlers see only these records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/coalescer.h"
#include "support/error.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace kerv {

struct ApiRequest {
  std::string Method;
  std::string Path;                                        // percent-decoded path
  std::map<std::string, std::string> PathParams;           // "uuid", "id"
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
  // Set instead of Body when one rendered answer goes to several requests (the key list).
  std::shared_ptr<const std::string> SharedBody;
  std::vector<std::pair<std::string, std::string>> Headers;  // extra headers (Location)

  // The body, wherever it is held.
  const std::string& text() const { return SharedBody ? *SharedBody : Body; }
};

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Where the server runs a route's handler: handlers that run outside programs, regenerate
// sing-box's configuration or call the panel can take minutes, so they get a lane of their own and
// never hold up the quick ones.
enum class HandlerLane { Fast, Slow };

// A JSON answer: the value written compactly.
ApiResponse jsonResponse(int status, const JsonValue& body);
// A JSON answer whose compact text is already rendered (typed records).
ApiResponse jsonTextResponse(int status, std::string json);
// {"error": message}
ApiResponse errorResponse(int status, const std::string& message);
// The one mapping from an error's kind to an answer's status: NotFound 404, Invalid 400, Conflict
// 409, Unavailable 503; Busy, Storage and Other 500 (a store that failed or is locked past its
// wait is the server's failure).
int statusForError(ErrorKind kind);
// {"error": the error's message} with statusForError of its kind.
ApiResponse errorResponse(const Error& error);

struct ApiRouter;
class ConfigStore;
class Db;
class Regenerator;
class BlockedKeys;
class PanelSync;
class ConnectionTable;
class TrafficCache;

class Db;

// The key list's answer, shared by the clients that poll it together: a call returns the answer of
// a pass over the store that started after the call did, so it sees every change committed before
// it; one pass at a time (support/coalescer.h). The store must outlive the pass.
class KeyListPass {
 public:
  explicit KeyListPass(Db& store);
  std::shared_ptr<const ApiResponse> run() { return runs_.run(); }

 private:
  Coalescer<std::shared_ptr<const ApiResponse>> runs_;
};

// What the handlers work with, made by the app and handed to the server: the route table, the
// configuration, the store, the blocked keys, the regeneration of sing-box's configuration, the
// panel sync, the shared pass of the key list, and the connection table and traffic cache that the
// status endpoints and the metrics page read.
struct ApiContext {
  const ApiRouter& Routes;     // read-only once the server runs
  ConfigStore& Configuration;  // read per request; the settings trigger writes it
  Db& Store;
  BlockedKeys& Blocks;
  Regenerator& Regen;
  PanelSync& Sync;
  // Clients that poll the key list together share one pass over the keys.
  KeyListPass& KeyList;
  const ConnectionTable& Connections;  // the log stream's connection table (read only)
  const TrafficCache& Traffic;         // the traffic poller's cache (read only)
  Runtime& System;                     // the clocks and the runner of child programs
};

using ApiHandler = ApiResponse (*)(const ApiContext&, const ApiRequest&);

// Public liveness page: "✓ Server Online\nVPS: <server_id>\nTime: <local time>\n" as plain text.
ApiResponse publicCheckHandler(const ApiContext& ctx, const ApiRequest&);
// True when an entry of the current configuration's whitelist equals clientAddress byte for byte
// (no address parsing: a CIDR entry or a host name never matches).
bool isWhitelisted(const ConfigStore& config, const std::string& clientAddress);
// The whitelist stage: nothing when the request's client address is admitted, otherwise the
// answer that ends the request (403, empty body).
std::optional<ApiResponse> IPWhitelistMiddleware(const ConfigStore& config,
                                                 const ApiRequest& request);

// The agent's route table: GET /check, open to every address, then the 30 whitelisted routes in
// table order. The two halves are there for tests that serve routes of their own beside them.
ApiRouter agentRoutes();
void addPublicRoutes(ApiRouter& router);
void addWhitelistedRoutes(ApiRouter& router);

// The request target in origin form: an absolute-form target ("http://host:port/api/users?x=1")
// loses its scheme and authority ("/api/users?x=1"; "/" when it names no path); any other target
// is returned as it is.
std::string_view originFormTarget(std::string_view target);

// What the server needs to know about a request from its head alone, before any body is read.
struct RequestPlan {
  bool Admitted = false;  // the whitelist admits the peer
  bool Public = false;    // a public route (GET /check) matched: cheap, answered in place
  HandlerLane Lane = HandlerLane::Fast;
};
RequestPlan planRequest(const ApiContext& ctx, std::string_view method, std::string_view target,
                        std::string_view peerAddress);

// Runs one request through the whole pipeline without any transport: route selection, the failure
// catcher, the whitelist stage (except for public routes) and the handler. target is the raw
// request target (path and query, still percent-encoded); peerAddress is the TCP peer's address in
// any form canonicalIPAddress accepts. Never throws.
ApiResponse serveApiRequest(const ApiContext& ctx, std::string_view method, std::string_view target,
                            std::string body, std::string_view peerAddress);

// Keys, routers and configuration.
ApiResponse createUserHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse deleteUserHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getUsersHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse batchUpdateUsersHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getRoutersHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse updateRouterHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getSingBoxConfigHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse reloadConfigHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getRouterConfigHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse forceSyncHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse syncTriggerHandler(const ApiContext& ctx, const ApiRequest&);
// Traffic statistics.
ApiResponse getUserTrafficHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getTopDomainsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse pushStatsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getKeyStatsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getKeyDomainsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getServerStatsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getTopUsersHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getAllKeysMonthlyStatsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getKeyMonthlyStatsHandler(const ApiContext& ctx, const ApiRequest&);
// Status, metrics and enforcement.
ApiResponse getOnlineStatusHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getKeysConnectionsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getDebugConnectionsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getCurrentMetricsHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getMetricsHistoryHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getBlockedKeysHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse unblockKeyHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse healthCheckHandler(const ApiContext& ctx, const ApiRequest&);
ApiResponse getServerInfoHandler(const ApiContext& ctx, const ApiRequest&);
// The agent's counters and gauges in Prometheus's text format (prometheus.cpp).
ApiResponse prometheusMetricsHandler(const ApiContext& ctx, const ApiRequest&);

}  // namespace kerv
