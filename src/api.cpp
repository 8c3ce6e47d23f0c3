// The management API's frame: the answer helpers, the public liveness page, the whitelist stage,
// the route table, the request pipeline (failure catcher -> whitelist -> handler) and the HTTP
// server on cpp-httplib. The handlers themselves live in api_keys.cpp, api_sync.cpp,
// api_stats.cpp, api_status.cpp and api_enforce.cpp and see only ApiRequest/ApiResponse.
//
// Process-wide state here: the router (filled at start-up, read-only while serving) and the one
// running server (guarded by serverMutex, written by runHttpServer, read by stopHttpServer).
#include "api.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "api_router.h"
#include "config.h"
#include "support/log.h"
#include "support/timefmt.h"

namespace kerv {

// ---- Request and answer records ----

std::optional<std::string> ApiRequest::queryParam(const std::string& name) const {
  for (const auto& [k, v] : Query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const std::string& ApiRequest::param(const std::string& name) const {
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

// ---- Liveness page and access control ----

ApiResponse publicCheckHandler(const ApiRequest&) {
  ApiResponse r;
  r.ContentType = "text/plain; charset=utf-8";
  r.Body = "\u2713 Server Online\nVPS: " + config()->Vantor.ServerID +
           "\nTime: " + formatDateTime(timeNow()) + "\n";
  return r;
}

bool isWhitelisted(const std::string& clientAddress) {
  // A fresh snapshot per request: the panel may rewrite the configuration while we serve.
  auto cfg = config();
  for (const std::string& entry : cfg->Server.WhitelistIPs) {
    if (entry == clientAddress) return true;
  }
  return false;
}

std::optional<ApiResponse> IPWhitelistMiddleware(const ApiRequest& request) {
  if (isWhitelisted(request.ClientAddress)) return std::nullopt;
  ApiResponse refused;
  refused.Status = 403;
  return refused;
}

std::string canonicalClientAddress(std::string_view address) {
  std::string text(address);
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct);
    text.resize(pct);
  }
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string(address);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string(address);
  }
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::string(address);
  return std::string(buf) + zone;
}

// ---- Route table ----

ApiRouter& apiRouter() {
  static ApiRouter router;
  return router;
}

void setupPublicRoutes() {
  addRoute(apiRouter(), "GET", "/check", publicCheckHandler, /*isPublic=*/true);
}

void setupAPIRoutes() {
  struct Entry {
    const char* Method;
    const char* Pattern;
    ApiHandler Handler;
  };
  static const Entry kRoutes[] = {
      {"POST", "/api/users", createUserHandler},
      {"DELETE", "/api/users/:uuid", deleteUserHandler},
      {"GET", "/api/users", getUsersHandler},
      {"PUT", "/api/users/batch", batchUpdateUsersHandler},
      {"GET", "/api/routers", getRoutersHandler},
      {"PUT", "/api/routers/:id", updateRouterHandler},
      {"GET", "/api/config/sing-box", getSingBoxConfigHandler},
      {"POST", "/api/config/reload", reloadConfigHandler},
      {"GET", "/api/config/router/:id", getRouterConfigHandler},
      {"GET", "/api/stats/traffic/:uuid", getUserTrafficHandler},
      {"GET", "/api/stats/domains/top", getTopDomainsHandler},
      {"POST", "/api/stats/push", pushStatsHandler},
      {"GET", "/api/stats/:uuid", getKeyStatsHandler},
      {"GET", "/api/online-status", getOnlineStatusHandler},
      {"GET", "/api/keys/connections", getKeysConnectionsHandler},
      {"GET", "/api/debug/connections", getDebugConnectionsHandler},
      {"GET", "/api/stats/domains/:uuid", getKeyDomainsHandler},
      {"GET", "/api/stats/server", getServerStatsHandler},
      {"GET", "/api/stats/top-users", getTopUsersHandler},
      {"GET", "/api/stats/monthly", getAllKeysMonthlyStatsHandler},
      {"GET", "/api/stats/monthly/:uuid", getKeyMonthlyStatsHandler},
      {"GET", "/api/metrics/current", getCurrentMetricsHandler},
      {"GET", "/api/metrics/history", getMetricsHistoryHandler},
      {"POST", "/api/sync", forceSyncHandler},
      {"POST", "/api/sync/trigger", syncTriggerHandler},
      {"GET", "/api/blocked-keys", getBlockedKeysHandler},
      {"POST", "/api/unblock-key", unblockKeyHandler},
      {"GET", "/api/health", healthCheckHandler},
      {"GET", "/api/info", getServerInfoHandler},
  };
  for (const Entry& e : kRoutes) addRoute(apiRouter(), e.Method, e.Pattern, e.Handler);
}

// ---- Request pipeline ----

namespace {

// The failure catcher's report: what failed, for which request, and where we were when it was
// caught (the handler frames below us are gone by then, but the path names the handler).
void reportFailure(const ApiRequest& request, std::string_view what) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string msg = fmt::format("[Recovery] {} panic recovered: {} {}\n{}\n",
                                formatDateTime(timeNow()), request.Method, request.Path, what);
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
  r.Headers.emplace_back("Location", outcome.Location);
  if (method == "GET") {
    // The customary short HTML body of a redirect, for clients that show it.
    r.ContentType = "text/html; charset=utf-8";
    r.Body = "<a href=\"" + htmlEscape(outcome.Location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

}  // namespace

ApiResponse serveApiRequest(std::string_view method, std::string_view target, std::string body,
                            std::string_view peerAddress) {
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery =
      q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  RouteOutcome outcome = routeRequest(apiRouter(), method, rawPath, rawQuery);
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
  request.Path = std::move(outcome.DecodedPath);
  request.PathParams = std::move(outcome.Params);
  request.Query = parseQuery(rawQuery);
  request.Body = std::move(body);
  request.ClientAddress = canonicalClientAddress(peerAddress);

  // The failure catcher: a stray exception from a stage or a handler becomes a 500 with an empty
  // body and a report, and the server carries on.
  try {
    const ApiRoute* route = outcome.Kind == RouteKind::Matched ? outcome.Route : nullptr;
    if (route == nullptr || !route->Public) {
      if (auto refused = IPWhitelistMiddleware(request)) return *refused;
    }
    if (route == nullptr) return notFoundResponse();
    return route->Handler(request);
  } catch (const std::exception& e) {
    reportFailure(request, e.what());
  } catch (...) {
    reportFailure(request, "unknown exception");
  }
  ApiResponse failed;
  failed.Status = 500;
  return failed;
}

// ---- HTTP server ----

namespace {

// Limits of the management server. A PUT /api/users/batch of 100,000 keys with router names is
// about 15 MiB of JSON, so 64 MiB leaves room without letting one client exhaust memory.
constexpr size_t kMaxBodyBytes = 64u << 20;
// Seconds a read or a write on a connection may stall before the connection is dropped.
constexpr time_t kReadTimeoutSeconds = 30;
constexpr time_t kWriteTimeoutSeconds = 30;
// Idle keep-alive connections close after this many seconds or requests.
constexpr time_t kKeepAliveTimeoutSeconds = 5;
constexpr size_t kKeepAliveMaxCount = 1000;
// Header limits are those compiled into Debian's libcpp-httplib 0.11: a request target or a header
// line longer than 8 KiB is refused.
// Each connection occupies one task while it is open; a pool this size keeps a few slow clients
// from starving the others.
constexpr size_t kServerThreads = 64;
// Debian's httplib 0.11 listens with a backlog of 5: a burst of new connections overflows it and
// the kernel drops handshakes (connects stall a second or more, some requests get no answer).
// Listening again on the bound socket raises the backlog to the system's limit.
constexpr int kListenBacklog = SOMAXCONN;

std::mutex serverMutex;
httplib::Server* runningServer = nullptr;  // the server inside runHttpServer, if any
bool stopRequested = false;                // consumed when runHttpServer returns

void setListenSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted sockets inherit this; without it keep-alive answers wait for delayed ACKs (~40 ms).
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// The body moves into httplib's answer: a key list of several megabytes is not copied again.
void writeHttpResponse(ApiResponse&& a, httplib::Response& res) {
  res.status = a.Status;
  for (const auto& [name, value] : a.Headers) res.set_header(name, value);
  if (!a.ContentType.empty()) res.set_header("Content-Type", a.ContentType);
  res.body = std::move(a.Body);
}

void handleHttpRequest(const httplib::Request& req, httplib::Response& res) {
  writeHttpResponse(serveApiRequest(req.method, req.target, req.body, req.remote_addr), res);
}

// Requests with a body read it raw, whatever their Content-Type: the API decodes bodies itself,
// and httplib's own form handling would refuse a form-encoded body over 8 KiB with 413 (curl's
// --data sends that type by default).
void handleHttpRequestWithBody(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  std::string body;
  bool read = reader([&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  });
  if (!read) {
    // httplib has set the status for a body over the limit (413) or one it cannot read.
    if (res.status < 400) res.status = 400;
    return;
  }
  writeHttpResponse(serveApiRequest(req.method, req.target, body, req.remote_addr), res);
}

// httplib reads a request body only after its pre-routing stage, so requests that carry one are
// dispatched from the catch-all handlers below instead, once the body is in. A request without
// Content-Length or chunked framing has no body (RFC 9112); httplib would otherwise wait for the
// client to close the connection, so those are answered from the pre-routing stage too.
bool carriesBody(const httplib::Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" &&
      req.method != "DELETE") {
    return false;
  }
  if (req.has_header("Transfer-Encoding")) return true;
  std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length != "0";
}

Result<int> parsePort(const std::string& port) {
  if (port.empty()) return 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  if (port.size() > 5 || std::stoi(port) > 65535) {
    return fail("listen tcp: address " + port + ": invalid port");
  }
  return std::stoi(port);
}

std::string errnoText(int err) {
  std::string s = err != 0 ? std::strerror(err) : "cannot bind";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Binds host:port; returns the bound port or -1 with errno set by the failing call.
int bindServer(httplib::Server& svr, const std::string& host, int port) {
  errno = 0;
  if (port == 0) return svr.bind_to_any_port(host);
  return svr.bind_to_port(host, port) ? port : -1;
}

}  // namespace

Result<> runHttpServer(const std::string& port,
                       const std::function<void(int boundPort)>& onListening) {
  auto number = parsePort(port);
  if (!number) return std::unexpected(number.error());

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  int listenFd = -1;  // the listening socket: the last one httplib configured
  svr.set_socket_options([&listenFd](socket_t sock) {
    setListenSocketOptions(sock);
    listenFd = sock;
  });
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(kMaxBodyBytes);
  svr.set_read_timeout(kReadTimeoutSeconds, 0);
  svr.set_write_timeout(kWriteTimeoutSeconds, 0);
  svr.set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  svr.set_keep_alive_max_count(kKeepAliveMaxCount);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (carriesBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    handleHttpRequest(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post(".*", handleHttpRequestWithBody);
  svr.Put(".*", handleHttpRequestWithBody);
  svr.Patch(".*", handleHttpRequestWithBody);
  svr.Delete(".*", handleHttpRequestWithBody);

  // Dual-stack first (httplib turns IPV6_V6ONLY off), plain IPv4 where the host has no IPv6.
  int bound = bindServer(svr, "::", *number);
  int err = errno;
  if (bound < 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)) {
    bound = bindServer(svr, "0.0.0.0", *number);
    err = errno;
  }

  if (bound >= 0 && listenFd >= 0) ::listen(listenFd, kListenBacklog);

  std::unique_lock lock(serverMutex);
  if (bound < 0) {
    stopRequested = false;
    return fail("listen tcp :" + port + ": bind: " + errnoText(err));
  }
  if (stopRequested) {
    stopRequested = false;
    return {};
  }
  runningServer = &svr;
  lock.unlock();

  if (onListening) onListening(bound);
  bool ok = svr.listen_after_bind();

  lock.lock();
  runningServer = nullptr;
  bool stopped = stopRequested;
  stopRequested = false;
  if (stopped) return {};
  if (!ok) return fail("accept tcp :" + port + ": the listening socket failed");
  return fail("http server stopped unexpectedly");
}

void stopHttpServer() {
  std::unique_lock lock(serverMutex);
  stopRequested = true;
  // httplib ignores stop() until listen_after_bind has begun; wait for that (or for the end).
  while (runningServer != nullptr && !runningServer->is_running()) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (runningServer != nullptr) runningServer->stop();
}

}  // namespace kerv
