// The panel protocol: every request the agent sends to the management panel (Vantor) and how each
// answer is read. The operations keep no state; they read the panel base URL, the server id and the
// singbox values from one snapshot of the configuration store they are given when they build a
// request, so any thread may call them at any time. Each makes exactly one request on the shared
// HTTP client and never retries; the callers' schedules decide about repetition. A base URL that
// does not start with http:// or https:// fails every request as its exchange (checkPanelURL), and
// an answer is read only where it is used, at most kMaxAnswerBytes of it.
//
// Bodies are compact JSON objects with their keys sorted by byte order (<, >, & escaped). Answers
// are read under the shared decoding rules of support/json_read.h: member names match without
// regard to letter case, absent or null members stay empty, a wrong type fails the whole answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "store/keys.h"
#include "support/error.h"
#include "support/json_read.h"
#include "support/timefmt.h"

namespace kerv {

// The panel's per-server settings (answer of GET "/api/vps/<id>/config").
struct ServerConfigResponse {
  std::string ServerID;                // server_id: read, not applied
  std::string ServerIP;                // server_ip
  int64_t ServerPort = 0;              // server_port
  std::string RealityPrivateKey;       // reality_private_key
  std::string RealityPublicKey;        // reality_public_key
  std::string RealityShortID;          // reality_short_id
  std::string ServerName;              // server_name
  int64_t MaxUsers = 0;                // max_users: read, not applied
  int64_t AgentPort = 0;               // agent_port: read, not applied
  bool IsDonor = false;                // is_donor
  std::optional<DonorTarget> Donor;    // donor_target: null or absent is none
  bool MaxBlocked = false;             // max_blocked
  bool TransparentMode = false;        // transparent_mode
  bool IsWarpEnabled = false;          // is_warp_enabled
  std::optional<int64_t> FullVPNPort;  // full_vpn_port: null or absent is none
};

// How long the panel's requests may take: the heartbeat and the violation report Short, every other
// request Long. Tests pass short ones.
struct PanelTimeLimits {
  std::chrono::milliseconds Short{5000};
  std::chrono::milliseconds Long{10000};
};

// POST "<url>/api/vps/register" with the registration body, 10 s. Success only on status 200 (the
// answer is not read); any other status gives "registration failed: <answer body>". Exchange
// failures are returned unchanged. Logs "DEBUG: Registering server with Vantor..." first.
Result<> registerServer(const ConfigStore& config, const PanelTimeLimits& limits = {});

// POST "<url>/api/vps/<id>/heartbeat" without a body, 5 s. Any status counts as sent and the answer
// is not read; only an exchange failure is an error. Logs nothing.
Result<> sendHeartbeat(const ConfigStore& config, const PanelTimeLimits& limits = {});

// GET "<url>/api/vps/<id>/users", 10 s. Returns the "users" array in the panel's order (empty when
// absent or null). A status other than 200 gives "failed to fetch users: status <n>" without
// reading the answer; an answer that does not decode gives the decoding error.
Result<std::vector<User>> fetchUsersFromVantor(const ConfigStore& config,
                                               const PanelTimeLimits& limits = {});

// POST "<url>/api/vps/<id>/events" with {"action","payload","timestamp"}, 10 s. The payload text is
// embedded as JSON; a payload that is not one valid JSON value fails before any request is made.
// Status 200 is success (the answer is not read); another status gives "sync failed: <answer
// body>".
Result<> sendToVantor(const ConfigStore& config, const std::string& action,
                      const std::string& payload, const PanelTimeLimits& limits = {});

// POST "<url>/api/vps/<id>/ip-violation", 5 s. Returns nothing and only logs the outcome with the
// "[ENFORCER] " prefix; the answer body is not read and nothing is retried. Blocks the calling
// thread for up to 5 s, so the enforcer runs it as a task of its own.
void reportViolation(const ConfigStore& config, const std::string& uuid,
                     const std::string& routerName, int64_t ipCount,
                     const std::vector<std::string>& ips, const Time& blockedUntil,
                     const PanelTimeLimits& limits = {});

// Body builders (exposed for tests; the operations above use them).
std::string buildRegistrationBody(const Config& c);
// timestamp: seconds since the Unix epoch. Fails when payload is not one valid JSON value.
Result<std::string> buildEventBody(const std::string& action, const std::string& payload,
                                   int64_t timestamp);
// blocked_until is written in the server's local offset without fractional seconds.
std::string buildViolationBody(const std::string& uuid, const std::string& routerName,
                               int64_t ipCount, const std::vector<std::string>& ips,
                               const Time& blockedUntil);

// Answer decoders. A User object decoded into u (also used by the batch endpoint): members as in
// the User record, wrong types fail.
Result<> decodeUser(JsonElement obj, User& u);
// {"users": [User...]}: a bare array fails; absent, null or [] gives an empty list.
Result<std::vector<User>> decodeUsersAnswer(std::string_view body);
Result<ServerConfigResponse> decodeServerConfig(std::string_view body);

// A URL with a control character cannot be put on a request line: such a request fails to be
// built ("parse ...: net/url: invalid control character in URL"), which some callers report apart
// from a failed exchange. Success for every other text (an empty URL fails later, in the exchange).
Result<> checkRequestURL(const std::string& url);

// segment with every byte outside RFC 3986's unreserved characters (letters, digits, "-._~")
// written as %XX, so that it stays one path segment whatever it holds ("srv 1" -> "srv%201").
std::string escapePathSegment(std::string_view segment);

// The URL "<url>/api/vps/<server id><suffix>" of the snapshot: the base URL joined as plain text,
// the server id escaped as one path segment.
std::string panelServerURL(const Config& c, std::string_view suffix);

}  // namespace kerv
