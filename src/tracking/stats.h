// The traffic poller and the traffic roll-up.
//
// Every 120 s the poller reads sing-box's open connections from the Clash API, attributes each to
// a key through the connection table (logstream.h) and the users table, and records the bytes each
// connection moved since the previous poll as traffic rows. The connection cache connCache holds
// the last byte count per connection; the metrics sampler reads it to count active connections.
// After a poll at a local minute that is a multiple of 5 the roll-up (aggregateStats) runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/database.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/periodic.h"
#include "support/timefmt.h"

namespace kerv {

// The Clash API's connections document (members not listed are ignored).
struct ClashMetadata {
  std::string Network;
  std::string Type;
  std::string SourceIP;       // sourceIP
  std::string DestinationIP;  // destinationIP
  std::string SourcePort;
  std::string DestPort;  // destinationPort
  std::string Host;
  std::string InboundUser;
};

struct ClashConnection {
  std::string ID;
  ClashMetadata Metadata;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Start;
  std::vector<std::string> Chains;
};

struct ClashConnections {
  std::vector<ClashConnection> Connections;
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
};

// Decodes a connections document. Member names match without regard to case; a value of the wrong
// type anywhere fails the whole document.
Result<ClashConnections> decodeClashConnections(std::string_view body);

// One cached connection.
struct ConnectionCache {
  std::string UUID;       // the key the connection was attributed to
  int64_t LastBytes = 0;  // upload + download at the last poll
  Time LastUpdate;        // when the entry was last written
};

// Clash connection id to its cache entry. Written only by the traffic poller; read by the poller
// and by the metrics sampler (which counts entries refreshed lately). Guarded by connCacheLock.
extern std::unordered_map<std::string, std::unique_ptr<ConnectionCache>> connCache;
extern std::shared_mutex connCacheLock;

// Logs "Starting stats collector..." and registers the poller with the watchdog's liveness list;
// called just before its thread starts.
void registerStatsCollector();
// The traffic poller: polls every 120 s (overrun ticks skipped; the roll-up after polls at minutes
// that are multiples of 5) until stop is requested. Production passes kClashAPIBaseURL and
// kMonthMarkerPrefix.
void runStatsCollector(Db& db, const std::string& clashBaseURL, const std::string& markerPrefix,
                       std::stop_token stop, const WorkerClock& clock = realWorkerClock());

// One poll: GET clashBaseURL + "/connections" (60 s limit), attribution, traffic rows of the poll
// in one transaction, cache update, routers' last address. A failed request or an undecodable
// document ends the poll silently with nothing changed.
void collectClashStats(Db& db, const std::string& clashBaseURL = std::string(kClashAPIBaseURL));
// The same poll on an already fetched document, at the given instant (tests and benchmarks).
void applyClashConnections(Db& db, const ClashConnections& doc, const Time& now);

// The key a connection belongs to, or "" when it cannot be attributed: an active key whose router
// name the connection table shows, within the last 60 s, for the connection's source address;
// else the only active, unexpired key when there is exactly one.
std::string determineUUID(Db& db, const ClashConnection& conn);

// Drops cache entries not written for more than 300 s.
void cleanupConnectionCache(const Time& now);

// Stamps the key's router as seen now from sourceIP (routers.last_seen, routers.last_ip).
void updateRouterConnection(Db& db, const std::string& uuid, const std::string& sourceIP);

}  // namespace kerv
