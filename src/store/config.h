// The configuration record, read from one YAML file at start and rewritten only from the panel's
// settings at run time.
//
// A ConfigStore holds the record in force. The app owns the agent's one store (made from the file
// before anything else, as the database path comes from it) and hands it by reference to the
// modules that use it: the regeneration, the router configuration, the panel requests and the
// API's handlers read it; the settings pull is the only writer at run time. Readers take one
// snapshot per operation and read it without locks; the writer swaps in a whole new record, so a
// reader always sees whole values. Tests make stores of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/mutex.h"

namespace kerv {

// The upstream server of donor mode (also arrives as JSON from the panel, same keys).
struct DonorTarget {
  std::string Type;  // "xkerv" selects the WebSocket chain, anything else the Reality chain
  std::string IP;
  int64_t Port = 0;
  std::string UUID;
  std::string PublicKey;   // JSON/YAML key public_key
  std::string ServerName;  // server_name
  std::string ShortID;     // short_id
  std::string Domain;      // TLS server name of the xkerv chain; empty: IP
  std::string WSPath;      // ws_path; empty: "/ws"

  bool operator==(const DonorTarget&) const = default;
};

struct ServerSection {
  std::string Port;                       // port: listening port text (":" + Port)
  std::vector<std::string> WhitelistIPs;  // whitelist_ips
  // TLS for the management API (PEM files). Cert and key together turn the port into HTTPS only;
  // a client CA on top asks clients for a certificate. Empty: plain HTTP.
  std::string TLSCertFile;      // tls_cert_file
  std::string TLSKeyFile;       // tls_key_file
  std::string TLSClientCAFile;  // tls_client_ca_file

  bool operator==(const ServerSection&) const = default;
};

struct SingBoxSection {
  std::string ConfigPath;              // config_path
  std::string BinaryPath;              // binary_path
  std::string ServerIP;                // server_ip
  int64_t ServerPort = 0;              // server_port
  std::string ServerName;              // server_name
  std::string RealityPrivateKey;       // reality_private_key
  std::string RealityPublicKey;        // reality_public_key
  std::string RealityShortID;          // reality_short_id
  bool IsDonor = false;                // is_donor
  std::optional<DonorTarget> Donor;    // donor_target
  bool MaxBlocked = false;             // max_blocked
  bool TransparentMode = false;        // transparent_mode
  bool IsWarpEnabled = false;          // is_warp_enabled
  std::optional<int64_t> FullVPNPort;  // full_vpn_port

  bool operator==(const SingBoxSection&) const = default;
};

struct VantorSection {
  std::string URL;       // url: panel base URL without a trailing slash
  std::string ServerID;  // server_id

  bool operator==(const VantorSection&) const = default;
};

struct DatabaseSection {
  std::string Path;  // path

  bool operator==(const DatabaseSection&) const = default;
};

// How traffic is counted: the Clash API's connection list polled every 120 s, or its
// connections feed streamed at an interval (bytes of a connection that closes are then lost for at
// most one interval instead of up to two minutes).
enum class TrafficMode { Poll, Stream };

// The stream's interval bounds and default, in milliseconds.
inline constexpr int64_t kMinStreamIntervalMs = 100;
inline constexpr int64_t kMaxStreamIntervalMs = 10000;
inline constexpr int64_t kDefaultStreamIntervalMs = 1000;

// The optional traffic section; absent, it holds the defaults.
struct TrafficSection {
  TrafficMode Mode = TrafficMode::Poll;                 // mode: "poll" or "stream"
  int64_t StreamIntervalMs = kDefaultStreamIntervalMs;  // stream_interval_ms

  bool operator==(const TrafficSection&) const = default;
};

struct Config {
  ServerSection Server;
  SingBoxSection SingBox;
  VantorSection Vantor;
  DatabaseSection Database;
  TrafficSection Traffic;

  bool operator==(const Config&) const = default;
};

// Donor mode: is_donor true and donor_target present.
bool isDonorMode(const SingBoxSection& s);
// server_name, or the default handshake domain when empty.
std::string effectiveServerName(const SingBoxSection& s);

// Decodes YAML text into a record (no defaults, no checks; unknown keys ignored; an empty text is
// an empty record). Any scalar fills a text field with its literal text, null or empty leaves it
// empty; booleans also take y/yes/on/n/no/off (lower, Capitalised, UPPER). A syntax error or a
// value its field cannot hold fails with the line, as
// "yaml: line 7: cannot unmarshal !!str `abc` into int64". The traffic section is also checked:
// an error there names its key, "traffic.mode: unknown mode \"push\" (poll or stream)",
// "traffic.stream_interval_ms: 50 is outside 100..10000", "traffic.stream_interval_ms: yaml: ...".
Result<Config> parseConfig(const std::string& yamlText);
// The written form: four-space block YAML, every key present in table order (the TLS keys only when
// set, the traffic section only when it differs from the defaults), null for absent
// donor_target/full_vpn_port, [] for an empty list, strings quoted where they would read back as
// another type. parseConfig(writeConfigYAML(c)) == c.
std::string writeConfigYAML(const Config& c);

// Reads and decodes the file at path. A read error ("open <path>: no such file or directory") or a
// decoding error is returned.
Result<Config> loadConfig(const std::string& path);

// The configuration in force: one record, replaced whole.
class ConfigStore {
 public:
  ConfigStore() : current_(std::make_shared<const Config>()) {}
  explicit ConfigStore(Config c) : current_(std::make_shared<const Config>(std::move(c))) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The current record (never null; an empty record when the store was made empty).
  std::shared_ptr<const Config> snapshot() const EXCLUDES(mu_);
  // Installs a new record; readers holding the previous snapshot keep it until they drop it.
  void replace(Config c) EXCLUDES(mu_);

  // Taken by a writer across its read-modify-write of the record and whatever it stores with the
  // result (the settings pull writes the file), so writers take turns and the file written always
  // matches the record installed. Readers never take it.
  Mutex& updateMutex() { return updateMu_; }

 private:
  // Held only to copy or swap the pointer.
  mutable Mutex mu_;
  std::shared_ptr<const Config> current_ GUARDED_BY(mu_);
  Mutex updateMu_;
};

}  // namespace kerv
