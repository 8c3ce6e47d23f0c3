// The management API's route table and path matching. Pure: no sockets, no HTTP library, so every
// routing rule is testable on its own. The server (api.cpp) asks routeRequest what a request's
// method and path select and then runs the request stages around the outcome.
//
// Matching rules:
//  - a pattern is a path of "/"-separated segments; a segment ":name" matches any one non-empty
//    segment and binds it as parameter "name";
//  - the path is split on "/" first and each segment percent-decoded afterwards;
//  - among the routes of the request's method that match, the one with a fixed segment at the first
//    position where they differ wins (GET /api/stats/server beats GET /api/stats/:uuid);
//  - when nothing matches but the path with a trailing slash added or removed names a route of the
//    same method, the outcome is a redirect: 301 for GET, 307 for every other method;
//  - anything else is "not found" (the caller answers 404; no 405 for a known path with another
//    method). HEAD and OPTIONS have no routes of their own, so they are always "not found".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"

namespace kerv {

struct ApiRoute {
  std::string Method;            // "GET", "POST", "PUT", "DELETE"
  std::string Pattern;           // "/api/users/:uuid"
  ApiHandler Handler = nullptr;  // runs when the route is selected
  bool Public = false;           // true: skips the whitelist stage (GET /check)
  HandlerLane Lane = HandlerLane::Fast;
  std::vector<std::string> Segments;  // Pattern split on "/" (filled by addRoute)
};

// An ordered route table. Routes are added once at start-up and only read afterwards, so readers
// need no lock once serving has begun.
struct ApiRouter {
  std::vector<ApiRoute> Routes;
};

enum class RouteKind {
  Matched,     // Route and Params are set
  Redirect,    // Status (301/307) and Location are set; no stage or handler runs
  NotFound,    // no route: the caller runs the stages without a handler and answers 404
  BadRequest,  // the path holds an invalid percent escape
};

struct RouteOutcome {
  RouteKind Kind = RouteKind::NotFound;
  const ApiRoute* Route = nullptr;            // Matched: points into the router
  std::map<std::string, std::string> Params;  // Matched: decoded path parameters
  std::string DecodedPath;                    // the whole path, percent-decoded
  int Status = 0;                             // Redirect: 301 or 307
  std::string Location;                       // Redirect: the other form of the raw path
};

// Appends a route; the pattern must begin with "/".
void addRoute(ApiRouter& router, std::string method, std::string pattern, ApiHandler handler,
              bool isPublic = false, HandlerLane lane = HandlerLane::Fast);

// Selects the route for method and rawPath (the request target's path, still percent-encoded,
// without the query). A redirect's Location is rawPath with the trailing slash toggled, followed by
// "?" and rawQuery when rawQuery is not empty.
RouteOutcome routeRequest(const ApiRouter& router, std::string_view method,
                          std::string_view rawPath, std::string_view rawQuery = {});

// Decodes %XX escapes ("+" stays "+", as in a path). nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

// Splits a raw query ("a=1&b=x+y") into name/value pairs in request order, decoding "+" as a blank
// and %XX escapes. A pair without "=" has an empty value; pairs whose escapes are malformed are
// skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

}  // namespace kerv
