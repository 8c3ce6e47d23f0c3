// The client configuration that a router fetches from the management API: a complete sing-box
// client document sending everything through VLESS Reality to this server, except the ".ru" and
// ".рф" suffixes and Russian addresses, which leave the router directly.
// generateRouterConfig itself (the database look-up plus this rendering) is declared in singbox.h.
#pragma once

#include <string>

#include "store/config.h"

namespace kerv {

// The document for the router key uuid under these settings and DNS strategy: built from hash maps
// (keys sorted at every level), two-space indentation, no newline after the final brace.
std::string renderRouterConfig(const SingBoxSection& settings, const std::string& uuid,
                               const std::string& strategy);

}  // namespace kerv
