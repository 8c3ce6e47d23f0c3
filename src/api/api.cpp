// The management API's frame: the answer helpers, the public liveness page, the whitelist stage,
// the route table and the request pipeline (failure catcher -> whitelist -> handler). The HTTP
// transport is http_server.cpp; the handlers live in keys.cpp, sync.cpp, stats.cpp, status.cpp and
// enforce.cpp of this folder and see only ApiRequest/ApiResponse.
//
// Process-wide state here: the router (filled at start-up, read-only while serving).
#include "api/api.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/router.h"
#include "store/config.h"
#include "support/counters.h"
#include "support/log.h"
#include "support/netaddr.h"
#include "support/timefmt.h"

namespace kerv {

// ---- Request and answer records ----

std::optional<std::string> ApiRequest::queryParam(const std::string& name) const {
  // Duplicates resolve to the first one sent: for a=1&a=2 the answer is "1". A name that is absent
  // gives nullopt, which a caller can tell apart from a name sent with an empty value.
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const std::string& ApiRequest::param(const std::string& name) const {
  // The function returns a reference, so the fallback must outlive the call; a local string would
  // dangle. A reference to a found value is good only as long as the request and its PathParams
  // stay unchanged.
  static const std::string empty;
  auto it = PathParams.find(name);
  return it == PathParams.end() ? empty : it->second;
}

ApiResponse jsonResponse(int status, const JsonValue& body) {
  return jsonTextResponse(status, toJson(body));
}

ApiResponse jsonTextResponse(int status, std::string json) {
  ApiResponse r;
  r.Status = status;
  r.ContentType = kJsonContentType;
  r.Body = std::move(json);
  return r;
}

ApiResponse errorResponse(int status, const std::string& message) {
  return jsonResponse(status, JsonObject{{"error", message}});
}

int statusForError(ErrorKind kind) {
  // There is no default label, so a compiler that checks enum switches can point here when a kind
  // is added. Kinds that break out of the switch share the final 500.
  switch (kind) {
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Invalid:
      return 400;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::Unavailable:
      return 503;
    case ErrorKind::Busy:
    case ErrorKind::Storage:
    case ErrorKind::Other:
      break;
  }
  return 500;
}

ApiResponse errorResponse(const Error& error) {
  // The kind only chooses the status; the client sees nothing but the message in the "error"
  // field.
  return errorResponse(statusForError(error.kind), error.message);
}

// ---- Liveness page and access control ----

ApiResponse publicCheckHandler(const ApiContext& ctx, const ApiRequest&) {
  ApiResponse r;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = "\u2713 Server Online\nVPS: " + ctx.Configuration.snapshot()->Vantor.ServerID +
           "\nTime: " + formatDateTime(ctx.System.now()) + "\n";
  return r;
}

bool isWhitelisted(const ConfigStore& config, const std::string& clientAddress) {
  // A fresh snapshot per request: the panel may rewrite the configuration while we serve.
  auto cfg = config.snapshot();
  // The match is on exact text, so an entry must be spelled just as canonicalIPAddress renders the
  // peer. With an empty list the loop finds nothing and the address is not admitted.
  for (const std::string& entry : cfg->Server.WhitelistIPs) {
    if (entry == clientAddress) return true;
  }
  return false;
}

std::optional<ApiResponse> IPWhitelistMiddleware(const ConfigStore& config,
                                                 const ApiRequest& request) {
  // An empty optional means the pipeline goes on; a response ends it.
  if (isWhitelisted(config, request.ClientAddress)) return std::nullopt;
  // The refusal is counted here and not in isWhitelisted, because planRequest runs the same test
  // and would otherwise count a request that has merely been planned.
  bump(counters().Api.Refused);
  ApiResponse refused;
  refused.Status = 403;
  return refused;
}

// ---- Route table ----

ApiRouter agentRoutes() {
  // Both groups are added before the router is handed out. While serving, route pointers refer
  // into its Routes storage, so adding routes then could leave those pointers dangling.
  ApiRouter router;
  addPublicRoutes(router);
  addWhitelistedRoutes(router);
  return router;
}

void addPublicRoutes(ApiRouter& router) {
  addRoute(router, "GET", "/check", publicCheckHandler, /*isPublic=*/true);
}

void addWhitelistedRoutes(ApiRouter& router) {
  constexpr HandlerLane kSlow = HandlerLane::Slow;
  constexpr HandlerLane kFast = HandlerLane::Fast;
  struct Entry {
    const char* Method;
    const char* Pattern;
    ApiHandler Handler;
    HandlerLane Lane;  // Slow: runs outside programs, regenerates or calls the panel
  };
  // The name after a colon is the key a handler passes to ApiRequest::param. That method answers
  // an unknown name with an empty string rather than an error, so a rename here must be matched in
  // the handler.
  static const Entry kRoutes[] = {
      {"POST", "/api/users", createUserHandler, kSlow},
      {"DELETE", "/api/users/:uuid", deleteUserHandler, kSlow},
      {"GET", "/api/users", getUsersHandler, kFast},
      {"PUT", "/api/users/batch", batchUpdateUsersHandler, kSlow},
      {"GET", "/api/routers", getRoutersHandler, kFast},
      {"PUT", "/api/routers/:id", updateRouterHandler, kFast},
      {"GET", "/api/config/sing-box", getSingBoxConfigHandler, kFast},
      {"POST", "/api/config/reload", reloadConfigHandler, kSlow},
      {"GET", "/api/config/router/:id", getRouterConfigHandler, kSlow},
      {"GET", "/api/stats/traffic/:uuid", getUserTrafficHandler, kFast},
      {"GET", "/api/stats/domains/top", getTopDomainsHandler, kFast},
      {"POST", "/api/stats/push", pushStatsHandler, kFast},
      {"GET", "/api/stats/:uuid", getKeyStatsHandler, kFast},
      {"GET", "/api/online-status", getOnlineStatusHandler, kFast},
      {"GET", "/api/keys/connections", getKeysConnectionsHandler, kFast},
      {"GET", "/api/debug/connections", getDebugConnectionsHandler, kFast},
      {"GET", "/api/stats/domains/:uuid", getKeyDomainsHandler, kFast},
      {"GET", "/api/stats/server", getServerStatsHandler, kFast},
      {"GET", "/api/stats/top-users", getTopUsersHandler, kFast},
      {"GET", "/api/stats/monthly", getAllKeysMonthlyStatsHandler, kFast},
      {"GET", "/api/stats/monthly/:uuid", getKeyMonthlyStatsHandler, kFast},
      {"GET", "/api/metrics/current", getCurrentMetricsHandler, kFast},
      {"GET", "/api/metrics/history", getMetricsHistoryHandler, kFast},
      {"POST", "/api/sync", forceSyncHandler, kSlow},
      {"POST", "/api/sync/trigger", syncTriggerHandler, kSlow},
      {"GET", "/api/blocked-keys", getBlockedKeysHandler, kFast},
      {"POST", "/api/unblock-key", unblockKeyHandler, kSlow},
      {"GET", "/api/health", healthCheckHandler, kFast},
      {"GET", "/api/info", getServerInfoHandler, kFast},
      {"GET", "/metrics", prometheusMetricsHandler, kFast},
  };
  // Each row is registered as non-public, so a route added to this table is behind the whitelist
  // without further work. A public route belongs in addPublicRoutes.
  for (const Entry& e : kRoutes) {
    addRoute(router, e.Method, e.Pattern, e.Handler, /*isPublic=*/false, e.Lane);
  }
}

// ---- Request pipeline ----

namespace {

// The failure catcher's report: what failed, for which request, and where we were when it was
// caught (the handler frames below us are gone by then, but the path names the handler).
void reportFailure(Runtime& runtime, const ApiRequest& request, std::string_view what) {
  // The depth is capped at 64 frames; in a deeper stack the outermost callers are left out.
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string msg = fmt::format("[Recovery] {} panic recovered: {} {}\n{}\n",
                                formatDateTime(runtime.now()), request.Method, request.Path, what);
  // backtrace_symbols returns one malloc'ed block that holds the pointers and the strings, so a
  // single free releases it all and the strings must not be freed one by one. If it returns null,
  // the report is still logged, without frames.
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      msg += symbols[i];
      msg += '\n';
    }
    std::free(symbols);
  }
  logLine(msg);
}

ApiResponse notFoundResponse() {
  ApiResponse r;
  r.Status = 404;
  r.ContentType = "text/plain";
  r.Body = "404 page not found";
  return r;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input means the ampersands it writes are not escaped again: a&b<c becomes
  // a&amp;b&lt;c. The five special characters are ASCII, so the bytes of multi-byte UTF-8 text
  // pass through unchanged.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ApiResponse redirectResponse(std::string_view method, const RouteOutcome& outcome) {
  ApiResponse r;
  r.Status = outcome.Status;
  // The header takes the location as it is; only the copy inside the quoted href attribute below
  // needs HTML escaping.
  r.Headers.emplace_back("Location", outcome.Location);
  if (method == "GET") {
    // The customary short HTML body of a redirect, for clients that show it.
    r.ContentType = "text/html; charset=utf-8";
    r.Body = "<a href=\"" + htmlEscape(outcome.Location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

// Counts an answered request under its route's place in the table (unmatched: none).
void countApiAnswer(const ApiRouter& router, const ApiRoute* route, int status) {
  // The subtraction turns the pointer into a table position, which is valid only if route points
  // into the Routes of this same router.
  size_t index =
      route == nullptr ? kUnmatchedRoute : static_cast<size_t>(route - router.Routes.data());
  // Positions past kUnmatchedRoute share its slot, which keeps the index within the counters when
  // the table outgrows them.
  if (index > kUnmatchedRoute) index = kUnmatchedRoute;
  // Maps a status to a slot from 0 to 4: 200 gives 1 and 404 gives 3. The clamp keeps odd values
  // in range, so 0 lands in slot 0 and 700 in slot 4.
  size_t statusClass = static_cast<size_t>(std::clamp(status / 100, 1, 5)) - 1;
  bump(counters().Api.Requests[index][statusClass]);
}

// Declared ahead because serveApiRequest calls it before its definition in the later unnamed
// namespace, which is the same namespace within this source file.
ApiResponse routeAndServe(const ApiContext& ctx, std::string_view method, std::string_view target,
                          std::string body, std::string_view peerAddress, const ApiRoute*& matched);

}  // namespace

std::string_view originFormTarget(std::string_view target) {
  // Only the target is lower-cased, so the scheme passed in must already be lower case. The cast
  // to unsigned char is needed because std::tolower is undefined for negative values.
  auto hasScheme = [&](std::string_view scheme) {
    if (target.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(target[i])) != scheme[i]) return false;
    }
    return true;
  };
  // Offset of the host part, which equals the length of the scheme prefix; 0 means the target has
  // no such prefix and is returned untouched.
  size_t authority = 0;
  if (hasScheme("http://")) authority = 7;
  if (hasScheme("https://")) authority = 8;
  if (authority == 0) return target;
  size_t path = target.find('/', authority);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

RequestPlan planRequest(const ApiContext& ctx, std::string_view method, std::string_view target,
                        std::string_view peerAddress) {
  // The same reduction as in routeAndServe, so that the plan and the real run look up the same
  // path.
  target = originFormTarget(target);
  RequestPlan plan;
  // Admitted covers the address alone. An unlisted peer asking for /check gets Admitted false and
  // Public true, so a caller has to weigh both. The plan binds nothing: routeAndServe tests the
  // whitelist again on its own snapshot, and the configuration may have changed in between.
  plan.Admitted = isWhitelisted(ctx.Configuration, canonicalIPAddress(peerAddress));
  // Without a question mark find returns npos and substr keeps the whole target. If no route
  // matches, Public and Lane keep the defaults of RequestPlan.
  RouteOutcome outcome = routeRequest(ctx.Routes, method, target.substr(0, target.find('?')));
  if (outcome.Kind == RouteKind::Matched) {
    plan.Public = outcome.Route->Public;
    plan.Lane = outcome.Route->Lane;
  }
  return plan;
}

ApiResponse serveApiRequest(const ApiContext& ctx, std::string_view method, std::string_view target,
                            std::string body, std::string_view peerAddress) {
  // Stays null for redirects, malformed requests and unknown paths, which are therefore counted as
  // unmatched.
  const ApiRoute* matched = nullptr;
  ApiResponse answer = routeAndServe(ctx, method, target, std::move(body), peerAddress, matched);
  countApiAnswer(ctx.Routes, matched, answer.Status);
  return answer;
}

namespace {

// The pipeline itself; matched is set to the selected route, if any.
ApiResponse routeAndServe(const ApiContext& ctx, std::string_view method, std::string_view target,
                          std::string body, std::string_view peerAddress,
                          const ApiRoute*& matched) {
  target = originFormTarget(target);
  size_t q = target.find('?');
  // The split is done on the raw target, before percent-decoding, so an encoded %3F in the path is
  // not taken for the start of the query. For /api/users?x=1, q is 10 and the query is x=1.
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  RouteOutcome outcome = routeRequest(ctx.Routes, method, rawPath, rawQuery);
  // Set before the whitelist stage and the handler run, so a 403 or a 500 is still counted under
  // the route it was meant for.
  if (outcome.Kind == RouteKind::Matched) matched = outcome.Route;
  if (outcome.Kind == RouteKind::Redirect) return redirectResponse(method, outcome);
  if (outcome.Kind == RouteKind::BadRequest) {
    ApiResponse r;
    r.Status = 400;
    r.ContentType = "text/plain; charset=utf-8";
    r.Body = "400 Bad Request";
    return r;
  }

  ApiRequest request;
  request.Method = std::string(method);
  // DecodedPath and Params are moved out here and must not be read from outcome again; Kind and
  // Route stay intact for the dispatch below.
  request.Path = std::move(outcome.DecodedPath);
  request.PathParams = std::move(outcome.Params);
  request.Query = parseQuery(rawQuery);
  request.Body = std::move(body);
  // Built outside the try block because the catch clauses need the request for their report.
  request.ClientAddress = canonicalIPAddress(peerAddress);

  // The failure catcher: a stray exception from a stage or a handler becomes a 500 with an empty
  // body and a report, and the server carries on.
  try {
    const ApiRoute* route = outcome.Kind == RouteKind::Matched ? outcome.Route : nullptr;
    // No route is treated like a non-public one, so an unlisted peer asking for an unknown path
    // gets 403 and only a listed one reaches the 404.
    if (route == nullptr || !route->Public) {
      if (auto refused = IPWhitelistMiddleware(ctx.Configuration, request)) return *refused;
    }
    if (route == nullptr) return notFoundResponse();
    return route->Handler(ctx, request);
  } catch (const std::exception& e) {
    reportFailure(ctx.System, request, e.what());
  } catch (...) {
    // Catches thrown values not derived from std::exception, which carry no text to report.
    reportFailure(ctx.System, request, "unknown exception");
  }
  ApiResponse failed;
  failed.Status = 500;
  return failed;
}

}  // namespace

}  // namespace kerv
