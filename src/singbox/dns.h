// DNS strategy detection: decides whether sing-box resolves destinations to IPv4 or IPv6 from what
// can be observed of this server's network (hosting provider, a global IPv6 address, IPv6 reach,
// a web probe, the Reality handshake target over IPv6). Nothing is cached; every call probes anew.
// detectDNSStrategy() itself is declared in singbox.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/constants.h"
#include "support/error.h"
#include "support/process.h"

namespace kerv {

// Everything one detection looks at. The defaults are the real probes; tests replace them.
struct DnsProbeSetup {
  std::string ServerIP;    // server_ip; empty skips the provider tests
  std::string ServerName;  // server_name; empty means the default handshake domain
  std::string IPv6ProbeHost{kIPv6ProbeHost};
  std::string WebProbeURL{kWebProbeURL};
  // The first reverse-DNS name of an address, or nullopt. Default: the system resolver.
  std::function<std::optional<std::string>(const std::string& ip)> ReverseLookup;
  // Runs a command (no shell). Default: runProcess.
  std::function<Result<ProcessResult>(const std::vector<std::string>& argv, ProcessOutput output)>
      RunCommand;
};

// Runs the detection with the given setup and returns "prefer_ipv6", "prefer_ipv4" or
// "ipv4_only". Never fails: every failed probe selects a result. Logs each decision.
std::string detectDNSStrategyWith(const DnsProbeSetup& setup);

// The system resolver's first reverse-DNS name for ip (no trailing dot), or nullopt.
std::optional<std::string> systemReverseLookup(const std::string& ip);

}  // namespace kerv
