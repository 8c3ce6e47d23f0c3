// The server's settings from the panel: updateConfigFromPanel pulls them, merges them into the
// agent's configuration store (its only writer after start) and writes the whole record back to
// the configuration file, so that the next start begins with the panel's settings. It never
// regenerates sing-box's configuration itself; the callers do that through a full sync.
#pragma once

#include <string>

#include "store/config.h"
#include "support/constants.h"
#include "support/error.h"
#include "sync/panel.h"

namespace kerv {

// GET "<url>/api/vps/<id>/config" (10 s). On status 200 and a decodable answer, overwrites the
// twelve panel-owned keys of the singbox section (server_ip, server_port, server_name, the three
// Reality values, is_donor, donor_target, max_blocked, transparent_mode, is_warp_enabled,
// full_vpn_port) with the answer's values, empty ones included, installs the new record in one swap
// and replaces the file at configPath atomically (an existing file keeps its mode and owner; a new
// one gets 0600, as it holds the Reality private key).
//
// Errors: a request that cannot be built (unchanged), "HTTP request failed: <cause>", "failed to
// fetch config: status <n>", a decoding error (unchanged) — in all of these nothing changes — and
// "failed to write config: <cause>", after which the running record already holds the new values.
// Updates are serialised (the store's update mutex), so the file always ends up matching the record
// in memory.
Result<> updateConfigFromPanel(ConfigStore& config,
                               const std::string& configPath = std::string(kConfigPath));

// Overwrites the panel-owned keys of s from the answer (nothing else).
void applyServerConfig(SingBoxSection& s, const ServerConfigResponse& r);

}  // namespace kerv
