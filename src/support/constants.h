// Fixed paths, addresses and outside names the agent uses. Functions take the paths and URLs they
// use as parameters (defaulting to these), so tests point them at temporary places.
#pragma once

#include <string_view>

namespace kerv {

inline constexpr std::string_view kVersion = "1.1.0";
// The "version" the registration body carries (not the agent's version).
inline constexpr std::string_view kRegistrationVersion = "1.0";

inline constexpr std::string_view kConfigPath = "/opt/kerv-agent/config.yaml";
inline constexpr std::string_view kAgentDir = "/opt/kerv-agent";
inline constexpr std::string_view kBlacklistPath = "/opt/kerv-agent/black.lst";
inline constexpr std::string_view kMaxDomainsPath = "/opt/kerv-agent/max/domains.txt";
inline constexpr std::string_view kMaxIPsPath = "/opt/kerv-agent/max/ip.txt";
inline constexpr std::string_view kAIDomainsPath = "/opt/kerv-agent/ai/domains.txt";
inline constexpr std::string_view kTransparentDomainsPath =
    "/opt/kerv-agent/transparent/ru-domains.lst";
inline constexpr std::string_view kTransparentIPsPath = "/opt/kerv-agent/transparent/ru-ip.lst";
// Month marker files: this prefix followed by the month.
inline constexpr std::string_view kMonthMarkerPrefix = "/tmp/kerv_reset_";

// Where the metrics sampler reads the node's load (Linux kernel interfaces).
inline constexpr std::string_view kProcStatPath = "/proc/stat";
inline constexpr std::string_view kMemInfoPath = "/proc/meminfo";
inline constexpr std::string_view kSysClassNetDir = "/sys/class/net";

// sing-box's Clash API, opened on the loopback interface by the generated document.
inline constexpr std::string_view kClashAPIAddress = "127.0.0.1:9090";
inline constexpr std::string_view kClashAPIBaseURL = "http://127.0.0.1:9090";
inline constexpr std::string_view kSingBoxLogPath = "/var/log/sing-box.log";
inline constexpr std::string_view kSingBoxService = "sing-box";

// The Reality handshake domain used wherever server_name is empty, and the same portal's short
// domain (both count as "the portal" in DNS strategy detection).
inline constexpr std::string_view kDefaultHandshakeDomain = "yandex.ru";
inline constexpr std::string_view kPortalShortDomain = "ya.ru";

// DNS strategy detection: the hosting provider's markers in reverse-DNS names and its address
// prefixes, the IPv6 probe host, and the web probe.
inline constexpr std::string_view kProviderDomain = "reg.ru";
inline constexpr std::string_view kProviderName = "regru";
inline constexpr std::string_view kProviderMarkerSuffix = ".ruhr";
inline constexpr std::string_view kProviderPrefixes[] = {"151.248.", "195.208.", "31.31."};
inline constexpr std::string_view kIPv6ProbeHost = "google.com";
inline constexpr std::string_view kWebProbeURL = "https://instagram.com";

// The video service whose traffic the per-key domain listing groups under one name: its main
// domain (the group's name), video-delivery domain, image-hosting domain and short-link domain.
inline constexpr std::string_view kVideoServiceMainDomain = "youtube.com";
inline constexpr std::string_view kVideoServiceDomains[] = {"youtube.com", "googlevideo.com",
                                                            "ytimg.com", "youtu.be"};

}  // namespace kerv
