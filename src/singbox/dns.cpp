// DNS strategy detection. Runs on the regenerating thread or an API thread; several detections may
// run at once, and none shares state: the settings come in as a value.
#include "singbox/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "singbox/singbox.h"
#include "store/config.h"
#include "support/http_client.h"
#include "support/log.h"

namespace kerv {
namespace {

// Folds the reverse-DNS name before the marker search, because host names carry no case. The
// unsigned char parameter keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A probe command succeeded: it started and exited with status 0.
bool commandSucceeded(const DnsProbeSetup& setup, const std::vector<std::string>& argv) {
  auto r = setup.RunCommand(argv, ProcessOutput::Discard);
  return r && r->ExitStatus == 0;
}

}  // namespace

// The text itself selects the address family: IPv4 is tried first, then IPv6, and text that is
// neither yields nullopt without asking the resolver.
std::optional<std::string> systemReverseLookup(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD turns a missing name into an error. Without it getnameinfo would return the
  // numeric address as text, and callers would take that for a host name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  std::string name(host);
  if (name.empty()) return std::nullopt;
  return name;
}

std::string detectDNSStrategyWith(const DnsProbeSetup& in) {
  DnsProbeSetup setup = in;
  // Defaults are filled in on the copy, so the caller's setup stays as it was and a replacement
  // given by a test is kept.
  if (!setup.ReverseLookup) setup.ReverseLookup = systemReverseLookup;
  if (!setup.RunCommand) {
    setup.RunCommand = [](const std::vector<std::string>& argv, ProcessOutput output) {
      return runProcess(argv, output);
    };
  }
  const std::string serverName =
      setup.ServerName.empty() ? std::string(kDefaultHandshakeDomain) : setup.ServerName;

  logLine("Detecting optimal DNS strategy...");

  if (!setup.ServerIP.empty()) {
    if (auto name = setup.ReverseLookup(setup.ServerIP)) {
      std::string host = lower(*name);
      logf("Reverse DNS for {}: {}", setup.ServerIP, host);
      // A marker matches anywhere in the name. The name is already lower case, so a marker
      // containing a capital letter could never match.
      for (std::string_view marker : {kProviderDomain, kProviderName, kProviderMarkerSuffix}) {
        if (host.find(marker) != std::string::npos) {
          logf("Detected {} hosting (reverse DNS), using prefer_ipv6", kProviderDomain);
          return "prefer_ipv6";
        }
      }
    }
    for (std::string_view prefix : kProviderPrefixes) {
      if (setup.ServerIP.starts_with(prefix)) {
        logf("Detected {} address range ({}), using prefer_ipv6", kProviderDomain, prefix);
        return "prefer_ipv6";
      }
    }
  }

  auto addrs =
      setup.RunCommand({"ip", "-6", "addr", "show", "scope", "global"}, ProcessOutput::StdoutOnly);
  // An address printed by an ip that then failed is not trusted.
  if (!addrs || addrs->ExitStatus != 0 || addrs->Output.empty()) {
    logLine("No IPv6 address found, using ipv4_only");
    return "ipv4_only";
  }

  // A configured global address does not prove a working route, so one echo request has to be
  // answered.
  if (!commandSucceeded(setup, {"ping6", "-c", "1", "-W", "2", setup.IPv6ProbeHost})) {
    logLine("IPv6 connectivity test failed, using ipv4_only");
    return "ipv4_only";
  }

  HttpRequest probe;
  probe.Method = "HEAD";
  probe.Url = setup.WebProbeURL;
  probe.Timeout = std::chrono::seconds(3);
  probe.FollowRedirects = false;
  probe.ReadBody = BodyRead::Never;
  // Only a failed exchange counts as blocked; any HTTP status, a redirect included, shows the site
  // is reachable. IPv6 has passed its ping by now, so preferring it is sound here.
  if (!httpRequest(probe)) {
    logLine("Instagram blocked via IPv4, using prefer_ipv6");
    return "prefer_ipv6";
  }

  // An empty ServerName became the default domain above, so it ends here and is not pinged.
  if (serverName == kDefaultHandshakeDomain || serverName == kPortalShortDomain) {
    logf("Server name {} is a portal domain, using prefer_ipv4", serverName);
    return "prefer_ipv4";
  }

  if (!commandSucceeded(setup, {"ping6", "-c", "1", "-W", "2", serverName})) {
    logf("Reality target {} unavailable via IPv6, using ipv4_only", serverName);
    return "ipv4_only";
  }

  logLine("Both IPv4 and IPv6 work, using prefer_ipv4 as default");
  return "prefer_ipv4";
}

// Only the address and the name come from the settings; the probe targets and functions keep their
// defaults.
std::string detectDNSStrategy(const SingBoxSection& settings) {
  DnsProbeSetup setup;
  setup.ServerIP = settings.ServerIP;
  setup.ServerName = settings.ServerName;
  return detectDNSStrategyWith(setup);
}

}  // namespace kerv
