// The panel protocol: request building, the exchanges and the reading of the panel's answers. Each
// operation takes what it needs from the configuration snapshot at the moment it runs and makes
// exactly one request; nothing here keeps state between calls.
#include "sync/panel.h"

#include <chrono>
#include <string>
#include <utility>

#include "support/constants.h"
#include "support/counters.h"
#include "support/http_client.h"
#include "support/json_write.h"
#include "support/log.h"

namespace kerv {
namespace {

// One panel request on the shared client. A URL that cannot be put on a request line fails to be
// built; a base URL without its scheme fails as the exchange, before anything is sent.
Result<HttpResponse> send(const Config& c, std::string method, std::string url,
                          std::optional<std::string> body, std::chrono::milliseconds timeout,
                          BodyRead readBody) {
  if (auto ok = checkRequestURL(url); !ok) return std::unexpected(ok.error());
  if (auto ok = checkPanelURL(c.Vantor.URL); !ok) return std::unexpected(ok.error());
  HttpRequest req;
  req.Method = std::move(method);
  req.Url = std::move(url);
  req.JsonBody = std::move(body);
  req.Timeout = timeout;
  req.ReadBody = readBody;
  return httpRequest(req);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<> decodeDonorTarget(JsonElement e, std::optional<DonorTarget>& out) {
  DonorTarget d;
  auto ok = decodeFields(e, {{"type", &d.Type},
                             {"ip", &d.IP},
                             {"port", &d.Port},
                             {"uuid", &d.UUID},
                             {"public_key", &d.PublicKey},
                             {"server_name", &d.ServerName},
                             {"short_id", &d.ShortID},
                             {"domain", &d.Domain},
                             {"ws_path", &d.WSPath}});
  if (!ok) return ok;
  out = std::move(d);
  return {};
}

}  // namespace

Result<> checkRequestURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return fail("parse \"" + url + "\": net/url: invalid control character in URL");
    }
  }
  return {};
}

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string panelServerURL(const Config& c, std::string_view suffix) {
  std::string url = c.Vantor.URL;
  url += "/api/vps/";
  url += escapePathSegment(c.Vantor.ServerID);
  url += suffix;
  return url;
}

std::string buildRegistrationBody(const Config& c) {
  const SingBoxSection& s = c.SingBox;
  JsonObject body{
      {"capacity", int64_t{1000}},
      {"ip", s.ServerIP},
      {"port", s.ServerPort},
      {"reality_private_key", s.RealityPrivateKey},
      {"reality_public_key", s.RealityPublicKey},
      {"reality_short_id", s.RealityShortID},
      {"server_id", c.Vantor.ServerID},
      {"type", "kerv-agent"},
      {"version", std::string(kRegistrationVersion)},
  };
  return toJson(body);
}

Result<std::string> buildEventBody(const std::string& action, const std::string& payload,
                                   int64_t timestamp) {
  // The payload must be exactly one JSON value (white space around it allowed); it is embedded
  // compacted, as an object rather than a quoted string.
  auto len = firstJsonValueLength(payload);
  if (!len) return wrap("json: error calling MarshalJSON for type json.RawMessage", len.error());
  for (size_t i = *len; i < payload.size(); ++i) {
    char c = payload[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return fail("json: error calling MarshalJSON for type json.RawMessage: invalid character '" +
                  std::string(1, c) + "' after top-level value");
    }
  }
  // Parsed only to prove it is JSON; the text itself is what goes out, so numbers keep their
  // digits (a re-rendered double would turn 2.50 into 2.5 and lose digits past 2^53).
  auto parsed = withParsedJson(payload, [](JsonElement) -> Result<> { return {}; });
  if (!parsed)
    return wrap("json: error calling MarshalJSON for type json.RawMessage", parsed.error());
  JsonObject body{
      {"action", action},
      {"payload", JsonValue::RawJson{compactJsonText(std::string_view(payload).substr(0, *len))}},
      {"timestamp", timestamp},
  };
  return toJson(body);
}

std::string buildViolationBody(const std::string& uuid, const std::string& routerName,
                               int64_t ipCount, const std::vector<std::string>& ips,
                               const Time& blockedUntil) {
  JsonArray ipList;
  ipList.reserve(ips.size());
  for (const auto& ip : ips) ipList.emplace_back(ip);
  JsonObject body{
      {"action", "block"},         {"blocked_until", formatRFC3339Seconds(toLocal(blockedUntil))},
      {"ip_count", ipCount},       {"ips", std::move(ipList)},
      {"router_name", routerName}, {"uuid", uuid},
  };
  return toJson(body);
}

Result<> decodeUser(JsonElement obj, User& u) {
  return decodeFields(obj, {{"uuid", &u.UUID},
                            {"router_name", &u.RouterName},
                            {"created_at", &u.CreatedAt},
                            {"expires_at", &u.ExpiresAt},
                            {"is_active", &u.IsActive},
                            {"router_id", &u.RouterID},
                            {"email", &u.Email},
                            {"max_ips", &u.MaxIPs}});
}

namespace {

// The key list decoded from one tree of the whole answer: kept for the answers the slice reader
// hands back (odd shapes, wrong types), whose error texts come from here.
Result<std::vector<User>> decodeUsersAnswerWhole(std::string_view body) {
  std::vector<User> users;
  JsonCustomField readList = [&](JsonElement e) -> Result<> {
    if (e.type() != simdjson::dom::element_type::ARRAY) {
      return fail("json: cannot unmarshal non-array into Go struct field .users of type []User");
    }
    for (JsonElement item : simdjson::dom::array(e)) {
      User u;
      // A null element is an empty record, as a null member is an empty field.
      if (item.type() != simdjson::dom::element_type::NULL_VALUE) {
        if (auto ok = decodeUser(item, u); !ok) return ok;
      }
      users.push_back(std::move(u));
    }
    return {};
  };
  auto ok = decodeObject(body, {{"users", readList}});
  if (!ok) return std::unexpected(ok.error());
  return users;
}

}  // namespace

Result<std::vector<User>> decodeUsersAnswer(std::string_view body) {
  // A tree of a large list costs about fifteen times its text (100,000 keys: 23 MB of answer, over
  // 300 MB of tree), so the list is read a slice at a time.
  std::vector<User> users;
  bool read = forEachListElement(
      body, "users",
      [&users](JsonElement item) -> Result<> {
        User& u = users.emplace_back();
        // A null element is an empty record, as a null member is an empty field.
        if (item.type() == simdjson::dom::element_type::NULL_VALUE) return {};
        return decodeUser(item, u);
      },
      [&users](size_t n) { users.reserve(users.size() + n); });
  if (read) return users;
  users = {};  // the whole tree's decoding below gives the answer and its exact error
  return decodeUsersAnswerWhole(body);
}

Result<ServerConfigResponse> decodeServerConfig(std::string_view body) {
  ServerConfigResponse r;
  JsonCustomField readDonor = [&](JsonElement e) { return decodeDonorTarget(e, r.Donor); };
  auto ok = decodeObject(body, {{"server_id", &r.ServerID},
                                {"server_ip", &r.ServerIP},
                                {"server_port", &r.ServerPort},
                                {"reality_private_key", &r.RealityPrivateKey},
                                {"reality_public_key", &r.RealityPublicKey},
                                {"reality_short_id", &r.RealityShortID},
                                {"server_name", &r.ServerName},
                                {"max_users", &r.MaxUsers},
                                {"agent_port", &r.AgentPort},
                                {"is_donor", &r.IsDonor},
                                {"donor_target", readDonor},
                                {"max_blocked", &r.MaxBlocked},
                                {"transparent_mode", &r.TransparentMode},
                                {"is_warp_enabled", &r.IsWarpEnabled},
                                {"full_vpn_port", &r.FullVPNPort}});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Result<> registerServer(const ConfigStore& config, const PanelTimeLimits& limits) {
  auto cfg = config.snapshot();
  logLine("DEBUG: Registering server with Vantor...");
  // The answer to a 200 is not read: a body cut short after a successful registration is no
  // failure.
  auto resp = send(*cfg, "POST", cfg->Vantor.URL + "/api/vps/register", buildRegistrationBody(*cfg),
                   limits.Long, BodyRead::UnlessOn200);
  countPanelAnswer(PanelRequestKind::Register, resp);
  if (!resp) return std::unexpected(resp.error());
  if (resp->Status != 200) return fail("registration failed: " + resp->Body);
  return {};
}

Result<> sendHeartbeat(const ConfigStore& config, const PanelTimeLimits& limits) {
  auto cfg = config.snapshot();
  auto resp = send(*cfg, "POST", panelServerURL(*cfg, "/heartbeat"), std::nullopt, limits.Short,
                   BodyRead::Never);
  countPanelAnswer(PanelRequestKind::Heartbeat, resp);
  if (resp && resp->Status == 200)
    setGauge(counters().Panel.LastHeartbeatSeconds, wallClockSeconds());
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Result<std::vector<User>> fetchUsersFromVantor(const ConfigStore& config,
                                               const PanelTimeLimits& limits) {
  auto cfg = config.snapshot();
  logLine("DEBUG: Fetching users from Vantor...");
  auto resp = send(*cfg, "GET", panelServerURL(*cfg, "/users"), std::nullopt, limits.Long,
                   BodyRead::OnlyOn200);
  countPanelAnswer(PanelRequestKind::Users, resp);
  if (!resp) return std::unexpected(resp.error());
  if (resp->Status != 200)
    return fail("failed to fetch users: status " + std::to_string(resp->Status));
  return decodeUsersAnswer(resp->Body);
}

Result<> sendToVantor(const ConfigStore& config, const std::string& action,
                      const std::string& payload, const PanelTimeLimits& limits) {
  auto cfg = config.snapshot();
  logf("DEBUG: Sending event to Vantor: action={}", action);
  auto body = buildEventBody(action, payload, unixNow());
  if (!body) return std::unexpected(body.error());
  auto resp = send(*cfg, "POST", panelServerURL(*cfg, "/events"), std::move(*body), limits.Long,
                   BodyRead::UnlessOn200);
  countPanelAnswer(PanelRequestKind::Event, resp);
  if (!resp) return std::unexpected(resp.error());
  if (resp->Status != 200) return fail("sync failed: " + resp->Body);
  logLine("DEBUG: Event sent successfully to Vantor");
  return {};
}

void reportViolation(const ConfigStore& config, const std::string& uuid,
                     const std::string& routerName, int64_t ipCount,
                     const std::vector<std::string>& ips, const Time& blockedUntil,
                     const PanelTimeLimits& limits) {
  auto cfg = config.snapshot();
  std::string url = panelServerURL(*cfg, "/ip-violation");
  if (auto ok = checkRequestURL(url); !ok) {
    logf("[ENFORCER] Failed to create report request: {}", ok.error().message);
    countPanelRequest(PanelRequestKind::Violation, RequestOutcome::Error);
    return;
  }
  auto resp = send(*cfg, "POST", std::move(url),
                   buildViolationBody(uuid, routerName, ipCount, ips, blockedUntil), limits.Short,
                   BodyRead::Never);
  countPanelAnswer(PanelRequestKind::Violation, resp);
  if (!resp) {
    logf("[ENFORCER] Failed to report violation: {}", resp.error().message);
    return;
  }
  if (resp->Status == 200) {
    logf("[ENFORCER] Violation reported for {}", routerName);
  } else {
    logf("[ENFORCER] Report failed with status {}", resp->Status);
  }
}

}  // namespace kerv
