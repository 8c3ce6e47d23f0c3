// sing-box's configuration document as typed records, and its exact serialisation.
//
// The apply step compares the serialised text byte for byte with the file in place, so the bytes
// must depend on the records only: typed records write their members in field order, free-form
// objects (JsonObject) with their members sorted by byte order, everything two-space indented with
// no newline after the last brace. The records are written straight onto the shared JsonWriter;
// no intermediate tree is built, which keeps large routing lists cheap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/json_write.h"

namespace kerv {

struct LogConfig {
  std::string Level;   // "level"
  std::string Output;  // "output"
};

struct DNSServer {
  std::string Tag;      // "tag", omitted when empty
  std::string Address;  // "address"
};

struct DNSConfig {
  std::vector<DNSServer> Servers;  // "servers" (an empty list is written as null)
  std::string Strategy;            // "strategy": "prefer_ipv4", "prefer_ipv6" or "ipv4_only"
};

struct VlessUser {
  std::string UUID;  // "uuid"
  std::string Name;  // "name": the router name
  std::string Flow;  // "flow"
};

struct Handshake {
  std::string Server;      // "server"
  int64_t ServerPort = 0;  // "server_port"
};

struct Reality {
  bool Enabled = false;              // "enabled"
  kerv::Handshake Handshake;         // "handshake"
  std::string PrivateKey;            // "private_key"
  std::vector<std::string> ShortID;  // "short_id" (an empty list is written as null)
};

struct TLSConfig {
  bool Enabled = false;                  // "enabled"
  std::string ServerName;                // "server_name"
  std::optional<kerv::Reality> Reality;  // "reality", omitted when absent
};

struct Inbound {
  std::string Type;                       // "type"
  std::string Tag;                        // "tag", omitted when empty
  std::string Listen;                     // "listen"
  int64_t ListenPort = 0;                 // "listen_port"
  std::vector<VlessUser> Users;           // "users", [] when empty
  std::optional<TLSConfig> TLS;           // "tls", omitted when absent
  bool Sniff = false;                     // "sniff"
  bool SniffOverrideDestination = false;  // "sniff_override_destination"
};

// The "direct" and "block" outbounds.
struct Outbound {
  std::string Type;            // "type"
  std::string Tag;             // "tag"
  std::string DomainStrategy;  // "domain_strategy", omitted when empty
};

struct UTLS {
  bool Enabled = false;     // "enabled"
  std::string Fingerprint;  // "fingerprint"
};

struct OutboundReality {
  bool Enabled = false;   // "enabled"
  std::string PublicKey;  // "public_key"
  std::string ShortID;    // "short_id" (a single text)
};

struct VlessOutboundTLS {
  bool Enabled = false;                    // "enabled"
  std::string ServerName;                  // "server_name"
  std::optional<kerv::UTLS> UTLS;          // "utls", omitted when absent
  std::optional<OutboundReality> Reality;  // "reality", omitted when absent
};

// The Reality chain to a donor's upstream.
struct VlessOutbound {
  std::string Type;                     // "type"
  std::string Tag;                      // "tag"
  std::string Server;                   // "server"
  int64_t ServerPort = 0;               // "server_port"
  std::string UUID;                     // "uuid"
  std::string Flow;                     // "flow", omitted when empty
  std::optional<VlessOutboundTLS> TLS;  // "tls", omitted when absent
};

// One element of "outbounds": a typed record or a free-form object (the WebSocket chain, WARP).
using OutboundValue = std::variant<Outbound, VlessOutbound, JsonObject>;

// A rule carries exactly one of the three lists; empty lists are omitted.
struct RouteRule {
  std::vector<std::string> Inbound;       // "inbound"
  std::vector<std::string> DomainSuffix;  // "domain_suffix"
  std::vector<std::string> IPCIDR;        // "ip_cidr"
  std::string Outbound;                   // "outbound"
};

struct Route {
  std::vector<RouteRule> Rules;  // "rules", omitted when empty
  std::string Final;             // "final"
};

struct ClashAPI {
  std::string ExternalController;  // "external_controller"
};

struct Experimental {
  kerv::ClashAPI ClashAPI;  // "clash_api"
};

struct SingBoxConfig {
  LogConfig Log;                         // "log"
  std::optional<DNSConfig> DNS;          // "dns", omitted when absent
  std::vector<Inbound> Inbounds;         // "inbounds"
  std::vector<OutboundValue> Outbounds;  // "outbounds"
  std::optional<kerv::Route> Route;      // "route", omitted when absent
  kerv::Experimental Experimental;       // "experimental"
};

// Writes the document as the next value of w (which should be an indenting writer).
void writeSingBoxConfig(JsonWriter& w, const SingBoxConfig& c);

// The document's bytes: two-space indentation, no trailing newline. The same records always give
// the same bytes. Fails only if the writer cannot represent a value (none of the generated values
// can cause that); the error is reported all the same.
Result<std::string> serializeSingBoxConfig(const SingBoxConfig& c);

}  // namespace kerv
