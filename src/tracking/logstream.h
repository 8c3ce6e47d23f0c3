// The log stream reader and the connection table.
//
// The agent follows sing-box's log stream on the Clash API ("/logs", one JSON object per line with
// "type" and "payload") and keeps, per proxied connection that the log mentions, the client's
// source address and the router name the connection was made under. The table is the agent's only
// knowledge of which addresses use which router name: the traffic poller attributes connections
// with it, the IP enforcer counts addresses with it, and the status endpoints show it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/database.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/periodic.h"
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
using ConnectionTable =
    std::unordered_map<std::string, ConnectionInfo, ConnectionIdHash, std::equal_to<>>;

// sing-box connection id (decimal text) to its record. Written by the stream reader
// (processLogEntry) and its clean-up; read by the traffic poller, the IP enforcer and the status
// endpoints, which never change it. Guarded by streamConnectionsLock.
extern ConnectionTable streamConnections;
extern std::shared_mutex streamConnectionsLock;

// Logs "Starting log stream reader..." and registers the clean-up with the watchdog's liveness
// list; called just before the two workers below start.
void registerLogStreamWorkers();
// The stream reader worker: reads clashBaseURL's log stream, reconnecting at once after a normal
// end and 5 s after an error (logging "Log stream error: %v, reconnecting in 5s..."), until stop is
// requested; a stream in progress is abandoned at once.
void runLogStreamReader(const std::string& clashBaseURL, std::stop_token stop,
                        const WorkerClock& clock = realWorkerClock());
// The clean-up worker: cleanupOldConnections every 10 s (overrun ticks skipped) until stop.
void runConnectionCleanup(std::stop_token stop, const WorkerClock& clock = realWorkerClock());

// Opens clashBaseURL + "/logs" once and applies every line until the stream ends. Success when it
// ended normally; the failure otherwise (no connection, a status other than 200 as "status %d"
// with the body left unread, a read error, a line over 64 KiB).
Result<> readLogStream(const std::string& clashBaseURL = std::string(kClashAPIBaseURL));

// Decodes one stream line as a log entry and applies it. A line that is not exactly one valid JSON
// value (white space around it allowed), or whose "type" or "payload" member is not a text, is
// skipped (false); the literal null is an entry with neither. Texts are read by the JSON reader's
// rules (json_read.h): a byte that is not UTF-8 or a lone surrogate escape reads as U+FFFD.
bool processLogLine(std::string_view line);
// The decoding half: type and payload of one line (empty for a missing or null member). The views
// point into line or into a buffer per thread, and stay valid until the next call on the same
// thread while line does.
bool decodeLogLine(std::string_view line, std::string_view* type, std::string_view* payload);

// Applies one log payload to the table: a payload that does not start with "[" and a digit is
// ignored without locking; otherwise the source address ("inbound connection from A:P", A dotted
// IPv4 or a bracketed IPv6 address, which is recorded without brackets in canonical form), the
// router name (first bracketed ASCII-alphanumeric name other than "0" on an "inbound/vless" line)
// and the end ("EOF" or "closed") are applied in that order under the exclusive lock. type is not
// used.
void processLogEntry(std::string_view type, std::string_view payload);

// Removes entries whose LastSeen is more than 30 s before now.
void cleanupOldConnections(const Time& now);
void cleanupOldConnections();

// UUIDs of the active keys whose router name appears in the table (first row per name).
std::map<std::string, bool> getOnlineRoutersFromStream(Db& db);

// The current time as the table stores it: the local zone, cached per second so that applying a
// log line costs no zone look-up.
Time connectionClockNow();

}  // namespace kerv
