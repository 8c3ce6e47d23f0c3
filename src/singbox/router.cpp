// Router client configuration: looks up one active key of the router and renders the document.
// Called on API threads, possibly several at once; reads the caller's configuration snapshot and
// makes one read-only query.
#include "singbox/router.h"

#include "singbox/singbox.h"
#include "store/database.h"
#include "store/keys.h"
#include "support/json_write.h"

namespace kerv {

// The same strategy goes to three places: the DNS section, the proxy outbound and the direct
// outbound. Nothing is looked up here; the text depends on the arguments and effectiveServerName
// alone.
std::string renderRouterConfig(const SingBoxSection& s, const std::string& uuid,
                               const std::string& strategy) {
  // The client's half of the Reality settings: it gets the public key, while the private key stays
  // in the server's own inbound.
  JsonObject tls{
      {"enabled", true},
      {"reality",
       JsonObject{
           {"enabled", true}, {"public_key", s.RealityPublicKey}, {"short_id", s.RealityShortID}}},
      {"server_name", effectiveServerName(s)},
      {"utls", JsonObject{{"enabled", true}, {"fingerprint", "chrome"}}},
  };
  JsonObject proxy{
      {"domain_strategy", strategy},
      {"flow", std::string(kUserFlow)},
      {"server", s.ServerIP},
      {"server_port", s.ServerPort},
      {"tag", "proxy"},
      {"tls", std::move(tls)},
      {"type", "vless"},
      {"uuid", uuid},
  };
  JsonObject direct{{"domain_strategy", strategy}, {"tag", "direct"}, {"type", "direct"}};
  JsonObject block{{"tag", "block"}, {"type", "block"}};
  // The outbound names here and in "final" must equal the tags given above. Traffic that matches
  // neither rule goes to "proxy".
  JsonArray rules{
      JsonObject{{"domain_suffix", JsonArray{".ru", ".рф"}}, {"outbound", "direct"}},
      JsonObject{{"geoip", JsonArray{"ru"}}, {"outbound", "direct"}},
  };
  JsonObject doc{
      {"dns", JsonObject{{"servers", JsonArray{"8.8.8.8", "1.1.1.1"}}, {"strategy", strategy}}},
      {"log", JsonObject{{"level", "warning"}}},
      {"outbounds", JsonArray{std::move(proxy), std::move(direct), std::move(block)}},
      {"route", JsonObject{{"final", "proxy"}, {"rules", std::move(rules)}}},
  };
  return toJsonIndented(JsonValue(std::move(doc)));
}

Result<std::string> generateRouterConfig(Db& db, const Config& c, const SingBoxHooks& hooks,
                                         const std::string& routerID) {
  auto found = activeUserOfRouterID(db, routerID);
  // A failed query and a router without an active key give the same error; the database's own
  // message is not passed on.
  if (!found || !*found) return fail("no active user for router " + routerID);
  const std::string& uuid = **found;
  // Detection comes after the lookup, so a router without an active key is turned away before any
  // strategy is determined.
  std::string strategy = withRealHooks(hooks, c).DetectStrategy();
  return renderRouterConfig(c.SingBox, uuid, strategy);
}

}  // namespace kerv
