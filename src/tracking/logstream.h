// The log stream reader and the connection table.
//
// The agent follows sing-box's log stream on the Clash API ("/logs", one JSON object per line with
// "type" and "payload") and keeps, per proxied connection that the log mentions, the client's
// source address and the router name the connection was made under. The table is the agent's only
// knowledge of which addresses use which router name: the traffic poller attributes connections
// with it, the IP enforcer counts addresses with it, and the status endpoints show it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/database.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/liveness.h"
#include "support/mutex.h"
#include "support/periodic.h"
#include "support/runtime.h"
#include "support/timefmt.h"

namespace kerv {

// One connection seen in the log.
struct ConnectionInfo {
  std::string RouterName;  // user name sing-box printed in brackets; empty until seen
  std::string SourceIP;    // client address without port (canonical, support/netaddr.h): dotted
                           // IPv4, RFC 5952 IPv6, IPv4-mapped as IPv4; empty until seen
  Time LastSeen;           // when a field was last set (local zone)
};

// Heterogeneous lookup, so a connection id seen as a view into a log line needs no copy.
struct ConnectionIdHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The records live in the map's own nodes, which never move while the entry exists.
using ConnectionMap =
    std::unordered_map<std::string, ConnectionInfo, ConnectionIdHash, std::equal_to<>>;

// The connection table: sing-box connection id (decimal text) to its record. The app makes one
// (Agent) and hands it to its users: the stream reader writes it (applyLogEntry) and the clean-up
// worker trims it (cleanupOld); the traffic poller, the IP enforcer, the status endpoints and the
// metrics page only read it. Every method takes the table's own lock (readers share it), so
// callers never hold it; an answer is one consistent view of the table.
class ConnectionTable {
 public:
  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Applies one log payload: a payload that does not start with "[" and a digit is ignored without
  // locking; otherwise the source address ("inbound connection from A:P", A dotted IPv4 or a
  // bracketed IPv6 address, which is recorded without brackets in canonical form), the router
  // name (first bracketed ASCII-alphanumeric name other than "0" on an "inbound/vless" line) and
  // the end ("EOF" or "closed") are applied in that order under the writer lock. Matching runs
  // before the lock is taken.
  void applyLogEntry(std::string_view payload) EXCLUDES(mu_);

  // Removes entries whose LastSeen is more than 30 s before now.
  void cleanupOld(const Time& now) EXCLUDES(mu_);

  // Stamps LastSeen with runtime's wall clock, the one cleanupOld and the readers are handed, in
  // place of the system's clock read once a second (the same time, cheaper per line). For a
  // runtime whose time is not the system's (a simulation); call before any entry is applied.
  void useClock(Runtime& runtime) { clock_ = &runtime; }

  // Puts a record under id as it is, replacing any (tests and benchmarks fill a table this way).
  void plant(std::string id, ConnectionInfo info) EXCLUDES(mu_);

  // The number of entries.
  size_t size() const EXCLUDES(mu_);
  // The record of one id, when the table holds it.
  std::optional<ConnectionInfo> find(std::string_view id) const EXCLUDES(mu_);
  // The distinct router names of the entries that have one.
  std::vector<std::string> routerNames() const EXCLUDES(mu_);
  // Per router name, the distinct source addresses of the entries that have both.
  std::unordered_map<std::string, std::unordered_set<std::string>> sourcesByRouter() const
      EXCLUDES(mu_);
  // Calls visit for every entry (no defined order) under the reader lock; visit must not call
  // back into the table. The references are valid only during the call.
  void forEach(const std::function<void(const std::string& id, const ConnectionInfo& info)>& visit)
      const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  ConnectionMap entries_ GUARDED_BY(mu_);
  Runtime* clock_ = nullptr;  // null: connectionClockNow()
};

// Logs "Starting log stream reader..." and registers the clean-up with the watchdog's liveness
// list; called just before the two workers below start.
LivenessBeacon registerLogStreamWorkers(Liveness& liveness);
// The stream reader worker: reads clashBaseURL's log stream, reconnecting at once after a normal
// end and 5 s after an error (logging "Log stream error: %v, reconnecting in 5s..."), until stop is
// requested; a stream in progress is abandoned at once.
void runLogStreamReader(ConnectionTable& table, const std::string& clashBaseURL,
                        std::stop_token stop, Runtime& runtime);
// The clean-up worker: table.cleanupOld every 10 s (overrun ticks skipped) until stop.
void runConnectionCleanup(ConnectionTable& table, std::stop_token stop, Runtime& runtime,
                          LivenessBeacon beacon = {});

// Opens clashBaseURL + "/logs" once and applies every line to table until the stream ends. Success
// when it ended normally; the failure otherwise (no connection, a status other than 200 as "status
// %d" with the body left unread, a read error, a line over 64 KiB).
Result<> readLogStream(ConnectionTable& table,
                       const std::string& clashBaseURL = std::string(kClashAPIBaseURL));

// Decodes one stream line as a log entry and applies its payload to table. A line that is not
// exactly one valid JSON value (white space around it allowed), or whose "type" or "payload" member
// is not a text, is skipped (false); the literal null is an entry with neither. Texts are read by
// the JSON reader's rules (json_read.h): a byte that is not UTF-8 or a lone surrogate escape reads
// as U+FFFD.
bool processLogLine(ConnectionTable& table, std::string_view line);
// The decoding half: type and payload of one line (empty for a missing or null member). The views
// point into line or into a buffer per thread, and stay valid until the next call on the same
// thread while line does.
bool decodeLogLine(std::string_view line, std::string_view* type, std::string_view* payload);

// UUIDs of the active keys whose router name appears in the table (first row per name).
std::map<std::string, bool> getOnlineRoutersFromStream(Db& db, const ConnectionTable& table);

// The current time as the table stores it: the local zone, cached per second so that applying a
// log line costs no zone look-up.
Time connectionClockNow();

}  // namespace kerv
