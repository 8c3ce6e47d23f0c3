// sing-box's configuration: the document, its generation and application, the routing lists, the DNS strategy and the router client configuration.
#pragma once

#include <string>

#include "support/error.h"

namespace kerv {

// Builds the document from the active keys and the settings and applies it. The one road to
// sing-box; overlapping calls are serialised and coalesced.
Result<> regenerateSingBoxConfig();
// "prefer_ipv6", "prefer_ipv4" or "ipv4_only" for this server's network.
std::string detectDNSStrategy();
// The client configuration document of a router (two-space JSON), or "no active user for router %s".
Result<std::string> generateRouterConfig(const std::string& routerID);

}  // namespace kerv
