// Route selection against the agent's real route table: precedence of fixed segments, parameters,
// trailing-slash redirects and the "not found" outcome.
#include "api/router.h"

#include <gtest/gtest.h>

#include <string>

namespace kerv {
namespace {

// Built on first use and then shared by the tests below, which only read it. Tests that need other
// routes build their own ApiRouter.
const ApiRouter& realRouter() {
  static const ApiRouter router = agentRoutes();
  return router;
}

TEST(ApiRouterTest, TableHasEveryRouteOnce) {
  const ApiRouter& r = realRouter();
  // Adding or removing a route means changing this number. The check is fatal because the lines
  // below index into the table.
  ASSERT_EQ(r.Routes.size(), 31u);
  EXPECT_EQ(r.Routes[0].Pattern, "/check");
  EXPECT_TRUE(r.Routes[0].Public);
  // Starts at 1 because entry 0, /check, is the one public route; a new route that is public by
  // mistake fails here.
  for (size_t i = 1; i < r.Routes.size(); ++i) {
    EXPECT_FALSE(r.Routes[i].Public) << r.Routes[i].Pattern;
    // Compares each pair once. Two routes may share a pattern if their methods differ, as GET and
    // POST /api/users do.
    for (size_t j = i + 1; j < r.Routes.size(); ++j) {
      EXPECT_FALSE(r.Routes[i].Method == r.Routes[j].Method &&
                   r.Routes[i].Pattern == r.Routes[j].Pattern)
          << r.Routes[i].Method << " " << r.Routes[i].Pattern;
    }
  }
}

// One request that must match a route. The handler identifies the route that was chosen; it is
// compared, never called.
struct MatchCase {
  const char* Method;
  const char* Path;
  ApiHandler Want;
  const char* ParamName;  // nullptr: no parameter expected
  const char* ParamValue;
};

// Fixed segments beat parameters only among routes of the same method. GET /api/stats/push
// therefore reaches the key statistics with uuid "push", because the fixed push route exists for
// POST alone.
TEST(ApiRouterTest, SelectsHandlerAndParameters) {
  const MatchCase cases[] = {
      {"GET", "/check", publicCheckHandler, nullptr, nullptr},
      {"POST", "/api/users", createUserHandler, nullptr, nullptr},
      {"GET", "/api/users", getUsersHandler, nullptr, nullptr},
      {"PUT", "/api/users/batch", batchUpdateUsersHandler, nullptr, nullptr},
      // DELETE has no fixed "batch" route: the text is a key's UUID.
      {"DELETE", "/api/users/batch", deleteUserHandler, "uuid", "batch"},
      {"DELETE", "/api/users/0b6f-11", deleteUserHandler, "uuid", "0b6f-11"},
      {"PUT", "/api/routers/r1", updateRouterHandler, "id", "r1"},
      {"GET", "/api/config/router/r%201", getRouterConfigHandler, "id", "r 1"},
      // An escaped slash stays inside its segment.
      {"GET", "/api/config/router/a%2Fb", getRouterConfigHandler, "id", "a/b"},
      {"GET", "/api/stats/server", getServerStatsHandler, nullptr, nullptr},
      {"GET", "/api/stats/top-users", getTopUsersHandler, nullptr, nullptr},
      {"GET", "/api/stats/monthly", getAllKeysMonthlyStatsHandler, nullptr, nullptr},
      {"GET", "/api/stats/push", getKeyStatsHandler, "uuid", "push"},
      {"GET", "/api/stats/domains", getKeyStatsHandler, "uuid", "domains"},
      {"GET", "/api/stats/abc", getKeyStatsHandler, "uuid", "abc"},
      {"GET", "/api/stats/domains/top", getTopDomainsHandler, nullptr, nullptr},
      {"GET", "/api/stats/domains/xyz", getKeyDomainsHandler, "uuid", "xyz"},
      {"GET", "/api/stats/monthly/k1", getKeyMonthlyStatsHandler, "uuid", "k1"},
      {"GET", "/api/stats/traffic/k2", getUserTrafficHandler, "uuid", "k2"},
      {"POST", "/api/stats/push", pushStatsHandler, nullptr, nullptr},
      {"POST", "/api/sync", forceSyncHandler, nullptr, nullptr},
      {"POST", "/api/sync/trigger", syncTriggerHandler, nullptr, nullptr},
      {"GET", "/api/health", healthCheckHandler, nullptr, nullptr},
      {"GET", "/api/info", getServerInfoHandler, nullptr, nullptr},
      {"GET", "/metrics", prometheusMetricsHandler, nullptr, nullptr},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    RouteOutcome o = routeRequest(realRouter(), c.Method, c.Path);
    // Fatal, since Route is dereferenced on the next line and only a match is known to have one.
    ASSERT_EQ(o.Kind, RouteKind::Matched);
    EXPECT_EQ(o.Route->Handler, c.Want);
    if (c.ParamName != nullptr) {
      // The count comes first because looking up an absent name with [] would add it with an empty
      // value.
      ASSERT_EQ(o.Params.size(), 1u);
      EXPECT_EQ(o.Params[c.ParamName], c.ParamValue);
    } else {
      EXPECT_TRUE(o.Params.empty());
    }
  }
}

// One request that must not reach a handler. Query is passed apart from the path, and a redirect
// has to join it on again after a question mark.
struct OtherCase {
  const char* Method;
  const char* Path;
  const char* Query;
  RouteKind Want;
  int Status;            // redirects only
  const char* Location;  // redirects only
};

// GET is redirected with 301, POST and PUT with 307, which obliges the client to repeat the same
// method and body. The redirect is offered only if the path without its slash matches a route of
// that method: /api/stats/traffic does, as /api/stats/ plus a uuid, while /api/config/router does
// not. A malformed escape gives BadRequest rather than NotFound.
TEST(ApiRouterTest, RedirectsAndNotFound) {
  const OtherCase cases[] = {
      {"GET", "/api/users/", "", RouteKind::Redirect, 301, "/api/users"},
      {"POST", "/api/users/", "", RouteKind::Redirect, 307, "/api/users"},
      {"GET", "/api/health/", "a=1", RouteKind::Redirect, 301, "/api/health?a=1"},
      {"GET", "/metrics/", "", RouteKind::Redirect, 301, "/metrics"},
      {"POST", "/metrics", "", RouteKind::NotFound, 0, ""},
      {"PUT", "/api/routers/r1/", "", RouteKind::Redirect, 307, "/api/routers/r1"},
      // No route of the same method under the other form: no redirect.
      {"DELETE", "/api/users/", "", RouteKind::NotFound, 0, ""},
      {"PUT", "/api/users/", "", RouteKind::NotFound, 0, ""},
      // A routed path with another method is "not found", never 405.
      {"POST", "/api/health", "", RouteKind::NotFound, 0, ""},
      {"HEAD", "/api/health", "", RouteKind::NotFound, 0, ""},
      {"OPTIONS", "/check", "", RouteKind::NotFound, 0, ""},
      {"GET", "/", "", RouteKind::NotFound, 0, ""},
      {"GET", "/api/nothing", "", RouteKind::NotFound, 0, ""},
      {"GET", "/api/stats/a/b", "", RouteKind::NotFound, 0, ""},
      // An empty segment does not fill a parameter...
      {"GET", "/api/config/router/", "", RouteKind::NotFound, 0, ""},
      // ...but the form without the slash may name a parameter route.
      {"GET", "/api/stats/traffic/", "", RouteKind::Redirect, 301, "/api/stats/traffic"},
      {"GET", "//api/users", "", RouteKind::NotFound, 0, ""},
      {"GET", "/api/users%zz", "", RouteKind::BadRequest, 0, ""},
      {"GET", "/api/users%4", "", RouteKind::BadRequest, 0, ""},
  };
  for (const OtherCase& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    RouteOutcome o = routeRequest(realRouter(), c.Method, c.Path, c.Query);
    EXPECT_EQ(o.Kind, c.Want);
    if (c.Want == RouteKind::Redirect) {
      EXPECT_EQ(o.Status, c.Status);
      EXPECT_EQ(o.Location, c.Location);
    }
  }
}

// The handlers serve only as markers to tell the three routes apart.
TEST(ApiRouterTest, FixedSegmentWinsWhateverTheOrder) {
  // Parameter route registered first: the fixed one must still win.
  ApiRouter r;
  addRoute(r, "GET", "/a/:x/c", getUsersHandler);
  addRoute(r, "GET", "/a/b/:y", getRoutersHandler);
  addRoute(r, "GET", "/a/:x/:y", getServerInfoHandler);
  // All three patterns fit /a/b/c. The first two have two fixed segments each, so the number of
  // them doesn't decide: the leftmost difference does, and "b" beats :x.
  EXPECT_EQ(routeRequest(r, "GET", "/a/b/c").Route->Handler, getRoutersHandler);
  // Here "b" doesn't fit, which leaves the two :x routes; the fixed "c" wins over :y in the last
  // segment.
  EXPECT_EQ(routeRequest(r, "GET", "/a/z/c").Route->Handler, getUsersHandler);
  EXPECT_EQ(routeRequest(r, "GET", "/a/z/q").Route->Handler, getServerInfoHandler);
}

TEST(ApiRouterTest, DecodingHelpers) {
  // A plus sign stays a plus here, whereas parseQuery below turns it into a space. Hex digits may
  // be in either case.
  EXPECT_EQ(percentDecode("a%20b+c%2f"), "a b+c/");
  // An escape that is cut short or has a non-hex digit makes the whole result nullopt, not a
  // partly decoded text.
  EXPECT_EQ(percentDecode("%"), std::nullopt);
  EXPECT_EQ(percentDecode("%g1"), std::nullopt);
  EXPECT_EQ(routeRequest(realRouter(), "GET", "/api/stats/a%20b").DecodedPath, "/api/stats/a b");

  // "limit=" and a bare "x" both give an empty value, a repeated name is kept each time, the pair
  // with the broken escape is dropped without failing the rest, and the empty pieces at the end
  // are skipped.
  auto q = parseQuery("period=month&limit=&x&period=day&n=a+b%21&bad=%zz&&");
  // A list of pairs rather than a map, so that order and both "period" entries are part of the
  // comparison.
  std::vector<std::pair<std::string, std::string>> want = {
      {"period", "month"}, {"limit", ""}, {"x", ""}, {"period", "day"}, {"n", "a b!"}};
  EXPECT_EQ(q, want);
  EXPECT_TRUE(parseQuery("").empty());
}

}  // namespace
}  // namespace kerv
