// The traffic poller and the traffic roll-up.
//
// Every 120 s the poller reads sing-box's open connections from the Clash API, attributes each to
// a key through the connection table (logstream.h) and the users table, and records the bytes each
// connection moved since the previous poll as traffic rows. The traffic cache holds the last byte
// count per connection; the metrics sampler and the metrics page read it.
// After a poll at a local minute that is a multiple of 5 the roll-up (aggregateStats) runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/database.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/liveness.h"
#include "support/mutex.h"
#include "support/periodic.h"
#include "support/timefmt.h"
#include "tracking/logstream.h"
#include "tracking/stream_frame.h"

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
struct CachedConnection {
  std::string UUID;            // the key the connection was attributed to
  int64_t LastBytes = 0;       // upload + download at the last count
  Time LastUpdate;             // when the entry was last written
  bool StreamUnsaved = false;  // counted by the stream since its total was last written
  // Loaded at the start from the stored totals and not yet counted again: such an entry has no
  // age (its connection may have been open all through the downtime); the first round that no
  // longer lists its connection drops it.
  bool Restored = false;
};

// Connections and distinct keys among a set of cache entries.
struct ActiveCounts {
  int64_t Connections = 0;
  int64_t Users = 0;
};

// A copy of one entry's total, to be written to the database without the cache's lock held.
struct CachedTotal {
  std::string ID;
  std::string UUID;
  int64_t Total = 0;
};

// The traffic cache: Clash connection id to the last total counted for it. The app makes one
// (Agent) and hands it to its users. Both feeds write it through the methods below: the poll
// (beginRound, lastBytes, store), or the stream (beginRound, advance, admit, unsavedTotals,
// markSaved), never both at once (the stream gives way to the poll for good, or not at all). The
// start fills it (plant) before either runs; the metrics sampler and the metrics page only read
// it. Every method takes the cache's own lock and releases it before returning (readers share
// it), so no caller ever holds it and no database work runs under it; the one code run under it
// is the stream's counting callback of advance and admit, which touches only the counter's state.
class TrafficCache {
 public:
  // One poll's write for one connection: its entry becomes {UUID, Total, the poll's time}.
  struct Update {
    const std::string* ID;  // the connection id; stays owned by the caller
    std::string UUID;
    int64_t Total = 0;
  };
  // One connection a round lists: its id (a view the caller keeps valid) and its new total, or
  // kNotCounted for one listed but not counted (counters no sing-box sends).
  struct Listed {
    std::string_view ID;
    int64_t Total = 0;
  };
  static constexpr int64_t kNotCounted = -1;

  TrafficCache() = default;
  TrafficCache(const TrafficCache&) = delete;
  TrafficCache& operator=(const TrafficCache&) = delete;

  // A feed's round (one poll, one streamed frame) begins, listing these connections (their totals
  // are not read): drops the entries not written for more than 300 s before now, and the restored
  // entries whose id is not listed. Restored entries are kept whatever their age while listed;
  // copies of those kept are returned (empty once none is left), for a poll that cannot attribute
  // them yet to write again.
  std::vector<CachedTotal> beginRound(const Time& now, std::span<const Listed> listed)
      EXCLUDES(mu_);

  // The LastBytes of each id in order, or nullopt for an id without an entry, under one hold of
  // the reader lock.
  std::vector<std::optional<int64_t>> lastBytes(std::span<const std::string* const> ids) const
      EXCLUDES(mu_);
  // Writes every update (moving its UUID out) stamped now, under one hold of the writer lock.
  void store(std::span<Update> updates, const Time& now) EXCLUDES(mu_);

  // The stream's count of the connections the cache holds, under one hold of the writer lock:
  // for each counted list[i] whose id has an entry, the entry moves to {its key, list[i].Total,
  // now, unsaved} and counted(i, total before, key) is called (the key's reference is valid
  // during the call only; counted must not call into the cache). The places of the other counted
  // connections are appended to missing. Allocates nothing but missing's growth.
  template <class Counted>
  void advance(std::span<const Listed> list, const Time& now, std::vector<size_t>& missing,
               Counted&& counted) EXCLUDES(mu_) {
    WriterLock lock(mu_);
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].Total == kNotCounted) continue;
      auto it = entries_.find(list[i].ID);
      if (it == entries_.end()) {
        missing.push_back(i);
        continue;
      }
      counted(i, std::optional<int64_t>(moveLocked(it->second, list[i].Total, now)),
              std::as_const(it->second.UUID));
    }
  }
  // The stream's count of the connections new to it, under one hold of the writer lock: for
  // each place at with a non-empty key in uuids (moved out), list[at]'s entry is created with
  // that key, or, when it exists by now (an id listed twice in one snapshot), moved from the
  // total it holds; then counted is called as for advance (total before: none for a new entry).
  template <class Counted>
  void admit(std::span<const Listed> list, std::span<const size_t> places,
             std::span<std::string> uuids, const Time& now, Counted&& counted) EXCLUDES(mu_) {
    WriterLock lock(mu_);
    for (size_t k = 0; k < places.size(); ++k) {
      if (uuids[k].empty()) continue;
      const Listed& c = list[places[k]];
      auto [it, added] = entries_.try_emplace(std::string(c.ID));
      std::optional<int64_t> previous;
      if (added) {
        it->second.UUID = std::move(uuids[k]);
        moveLocked(it->second, c.Total, now);
      } else {
        previous = moveLocked(it->second, c.Total, now);
      }
      counted(places[k], previous, std::as_const(it->second.UUID));
    }
  }
  // The totals the stream counted since they were last written, as copies.
  std::vector<CachedTotal> unsavedTotals() const EXCLUDES(mu_);
  // The given totals were written: their entries are no longer unsaved, unless counted again
  // since (their total differs).
  void markSaved(std::span<const CachedTotal> saved) EXCLUDES(mu_);

  // Puts an entry under id as it is, replacing any (the start's restore; tests fill a cache this
  // way too).
  void plant(std::string id, CachedConnection entry) EXCLUDES(mu_);

  // The number of entries.
  size_t size() const EXCLUDES(mu_);
  // The entry of one id, when the cache holds it.
  std::optional<CachedConnection> find(std::string_view id) const EXCLUDES(mu_);
  // The entries written strictly after since, and the distinct keys among them.
  ActiveCounts countWrittenAfter(const Time& since) const EXCLUDES(mu_);
  // The live counts for the load sampler: those of the latest streamed snapshot while it was
  // taken strictly after since, else countWrittenAfter(since). A stream that is down or silent
  // thus reads as a poll that cannot reach the Clash API: nothing refreshed in the window.
  ActiveCounts activeCounts(const Time& since) const EXCLUDES(mu_);
  // Set by the stream at each snapshot with its time; nullopt when the poll counts again.
  void setLatestSnapshot(std::optional<ActiveCounts> counts, const Time& at = {}) EXCLUDES(mu_);

 private:
  // Moves an entry to a streamed total; returns the total it held.
  static int64_t moveLocked(CachedConnection& e, int64_t total, const Time& now) {
    const int64_t previous = e.LastBytes;
    e.LastBytes = total;
    e.LastUpdate = now;
    e.StreamUnsaved = true;
    e.Restored = false;
    return previous;
  }

  mutable SharedMutex mu_;
  std::unordered_map<std::string, CachedConnection, ConnectionIdHash, std::equal_to<>> entries_
      GUARDED_BY(mu_);
  bool holdsRestored_ GUARDED_BY(mu_) = false;  // some entry may still be Restored
  std::optional<ActiveCounts> latestSnapshot_ GUARDED_BY(mu_);
  Time latestSnapshotAt_ GUARDED_BY(mu_);
};

class StreamCounter;

// Logs "Starting stats collector..." and registers the poller with the watchdog's liveness list;
// called just before its thread starts.
LivenessBeacon registerStatsCollector(Liveness& liveness);
// The traffic poller: polls every 120 s (overrun ticks skipped; the roll-up after polls at minutes
// that are multiples of 5) until stop is requested. Production passes kClashAPIBaseURL and
// kMonthMarkerPrefix, and restores the cache (restoreTrafficCache) before this and any stream
// starts. With a stream, each tick writes what it counted (flushStream) instead of polling, until
// the stream gives way to the poll; the roll-up keeps its schedule either way.
void runStatsCollector(Db& db, const ConnectionTable& table, TrafficCache& cache,
                       const std::string& clashBaseURL, const std::string& markerPrefix,
                       std::stop_token stop, Runtime& runtime, LivenessBeacon beacon = {},
                       StreamCounter* stream = nullptr);

// Loads every connection total the database keeps into the cache as restored entries, so that
// connections still open after a restart are counted from the total already recorded, however
// long the agent was down; the first poll or frame drops those it does not list. Returns how many
// were loaded.
Result<size_t> restoreTrafficCache(Db& db, TrafficCache& cache);

// One poll: GET clashBaseURL + "/connections" (60 s limit), attribution through table, traffic
// rows of the poll and the connections' new totals in one transaction, cache update, routers' last
// address. A failed request or an undecodable document ends the poll silently with nothing changed.
// The poll is stamped with the runtime's time once the answer is in.
void collectClashStats(Db& db, const ConnectionTable& table, TrafficCache& cache,
                       const std::string& clashBaseURL, Runtime& runtime);
// The same poll on an already fetched document, at the given instant (tests and benchmarks).
void applyClashConnections(Db& db, const ConnectionTable& table, TrafficCache& cache,
                           const ClashConnections& doc, const Time& now);

// The traffic of a streamed connections feed: one snapshot per interval, each connection's delta
// (its total minus the last total counted for its id, in the traffic cache) accumulated in memory
// per (key, domain) and written by flush as traffic rows, with the router stamps of the latest
// snapshot and the new totals of the connections counted since the last flush, in one
// transaction. A connection keeps the key it was attributed to when first seen; one that cannot
// be attributed is tried again at every snapshot. A (key, domain) row that would pass the largest
// int64 count stays at it (saturates); the flush logs how many did.
// The stream's reader applies snapshots while the traffic worker flushes; the counter's own lock
// orders them (a flush holds it across its transaction, the cache's lock only for its copies). A
// snapshot of connections the cache knows takes the cache's writer lock once and allocates
// nothing.
class StreamCounter {
 public:
  StreamCounter(Db& db, const ConnectionTable& table, TrafficCache& cache)
      : db_(db), table_(table), cache_(cache) {}

  // Counts one snapshot taken at now: the cache begins a round with the snapshot's ids (stale
  // and unlisted restored entries go), deltas accumulate, the cache moves to the new totals and
  // shows the snapshot's live counts.
  void apply(std::span<const StreamConnection> connections, const Time& now) EXCLUDES(mu_);
  // The same for a decoded document.
  void apply(const ClashConnections& doc, const Time& now) EXCLUDES(mu_);
  // Writes the pending rows, stamps and totals. On failure everything stays pending for the next
  // flush (the cache already holds the new totals, so no byte is counted twice or lost).
  Result<> flush(const Time& now) EXCLUDES(mu_);

  // Pending (key, domain) rows.
  size_t pendingRows() const EXCLUDES(mu_);
  // The connections and distinct keys of the latest snapshot (attributed ones).
  ActiveCounts latest() const EXCLUDES(mu_);
  // The stream is given up for the poll (the Clash API declined the upgrade); the cache's live
  // counts go back to the poll's.
  void pollInstead() EXCLUDES(mu_);
  bool pollingInstead() const { return pollInstead_.load(std::memory_order_relaxed); }

 private:
  struct PendingRow {
    std::string UUID;
    std::string Domain;
    int64_t Bytes = 0;
  };
  // A pending row's identity, viewing the row's own strings (or, to look one up, the frame's).
  struct RowKey {
    std::string_view UUID;
    std::string_view Domain;
    bool operator==(const RowKey&) const = default;
  };
  struct RowKeyHash {
    size_t operator()(const RowKey& k) const noexcept;
  };
  // A key as the latest snapshots saw it: the snapshot it was last counted in and, within that
  // snapshot, its last connection with a source address (its router's stamp).
  struct KeySeen {
    uint64_t Snapshot = 0;
    size_t StampAt = kNoStamp;  // the connection's place in the snapshot
    std::string Source;
  };
  static constexpr size_t kNoStamp = SIZE_MAX;

  // Counts connection i of the snapshot, attributed to uuid; previous is the total counted
  // before (none for a connection new to the cache).
  void count(size_t i, const StreamConnection& c, int64_t total, std::optional<int64_t> previous,
             const std::string& uuid) REQUIRES(mu_);

  Db& db_;
  const ConnectionTable& table_;
  TrafficCache& cache_;
  mutable Mutex mu_;
  std::deque<PendingRow> rows_ GUARDED_BY(mu_);  // in order of first appearance; never moved
  std::unordered_map<RowKey, size_t, RowKeyHash> rowIndex_ GUARDED_BY(mu_);
  size_t saturatedRows_ GUARDED_BY(mu_) = 0;  // pending rows that reached the largest count
  bool totalsPending_ GUARDED_BY(mu_) = false;
  // The keys counted since the last flush, to count distinct keys without a set per snapshot and
  // to stamp routers without keeping a stamp per connection.
  std::unordered_map<std::string, KeySeen, ConnectionIdHash, std::equal_to<>> keys_ GUARDED_BY(mu_);
  uint64_t snapshot_ GUARDED_BY(mu_) = 0;
  ActiveCounts counting_ GUARDED_BY(mu_);  // the snapshot being counted
  // Reused from snapshot to snapshot: the snapshot's connections with their totals, the places of
  // those the cache does not know yet, and their keys.
  std::vector<TrafficCache::Listed> listed_ GUARDED_BY(mu_);
  std::vector<size_t> unknown_ GUARDED_BY(mu_);
  std::vector<std::string> owners_ GUARDED_BY(mu_);
  ActiveCounts latest_ GUARDED_BY(mu_);
  std::atomic<bool> pollInstead_{false};
};

// Writes what the stream counted (StreamCounter::flush); a failure is logged as
// "Failed to write streamed traffic: <error>" and everything stays pending.
void flushStream(StreamCounter& stream, const Time& now);

// The key a connection belongs to, or "" when it cannot be attributed: an active key whose router
// name the connection table shows, within the last 60 s, for the connection's source address;
// else the only active, unexpired key when there is exactly one. The 60 s count back from now.
std::string determineUUID(Db& db, const ConnectionTable& table, const ClashConnection& conn,
                          const Time& now);

// Stamps the key's router as seen now from sourceIP (routers.last_seen, routers.last_ip).
void updateRouterConnection(Db& db, const std::string& uuid, const std::string& sourceIP);

}  // namespace kerv
