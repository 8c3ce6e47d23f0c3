// The traffic poller and the traffic cache.
//
// Every 120 s the poller fetches the Clash API's list of open connections, attributes each to a
// key, and records the bytes each moved since the previous poll as traffic rows. The traffic cache
// maps a Clash connection id to the byte count seen at the last poll (or streamed snapshot); the
// poll or the stream writes it, and the metrics sampler reads it to count active connections.
//
// A large node has tens of thousands of connections, so attribution works from one snapshot of
// the connection table per poll, indexed by source address, and looks each router name up once
// (one scan of the active keys); the answers equal those of walking the table per connection.
// The traffic rows and router stamps of one poll are written in one transaction.
#include "tracking/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "store/database.h"
#include "store/keys.h"
#include "store/routers.h"
#include "store/traffic.h"
#include "support/counters.h"
#include "support/http_client.h"
#include "support/json_read.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/netaddr.h"
#include "tracking/logstream.h"
#include "tracking/stats_rollup.h"

namespace kerv {

namespace {

constexpr auto kPollPeriod = std::chrono::seconds(120);
constexpr auto kPollTimeout = std::chrono::seconds(60);
constexpr int64_t kCacheLifetimeSeconds = 300;
constexpr int64_t kAttributionWindowSeconds = 60;
constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();

Result<> decodeMetadata(JsonElement e, ClashMetadata& m) {
  return decodeFields(e, {{"network", &m.Network},
                          {"type", &m.Type},
                          {"sourceIP", &m.SourceIP},
                          {"destinationIP", &m.DestinationIP},
                          {"sourcePort", &m.SourcePort},
                          {"destinationPort", &m.DestPort},
                          {"host", &m.Host},
                          {"inboundUser", &m.InboundUser}});
}

Result<> decodeConnection(JsonElement e, ClashConnection& c) {
  if (e.is_null()) return {};
  return decodeFields(
      e,
      {{"id", &c.ID},
       {"metadata", JsonCustomField([&c](JsonElement m) { return decodeMetadata(m, c.Metadata); })},
       {"upload", &c.Upload},
       {"download", &c.Download},
       {"start", &c.Start},
       {"chains", &c.Chains}});
}

// Clash's source addresses in the canonical form that the connection table records
// (support/netaddr.h), so that both sides of the attribution compare alike. A text without a colon
// is IPv4 or no address at all, either way its own canonical form; only IPv6 texts are rewritten.
class CanonicalSources {
 public:
  // The view stays valid while this object and raw live.
  std::string_view of(std::string_view raw) {
    if (raw.find(':') == std::string::npos) return raw;
    auto it = rewritten_.find(raw);
    if (it == rewritten_.end()) it = rewritten_.emplace(raw, canonicalIPAddress(raw)).first;
    return it->second;
  }

 private:
  std::unordered_map<std::string_view, std::string> rewritten_;  // keys view the raw texts
};

// Who a poll's connections belong to: the connection table's recent (source address, router name)
// pairs, the first active key of each of those router names, and the only active key when there
// is exactly one.
struct Attribution {
  Db* db = nullptr;  // where the keys are read
  // Source address (canonical) to the router names recently logged for it (each once).
  std::unordered_map<std::string, std::vector<std::string>, ConnectionIdHash, std::equal_to<>>
      routersBySource;
  // Router name to the UUID of its first active key (names without one are absent).
  std::unordered_map<std::string, std::string> uuidByRouter;
  bool soleKeyLoaded = false;
  std::string soleKey;  // "" unless exactly one active, unexpired key

  // source: the connection's source address in canonical form ("" when it has none).
  std::string resolve(std::string_view source) {
    if (!source.empty()) {
      auto it = routersBySource.find(source);
      if (it != routersBySource.end()) {
        for (const auto& router : it->second) {
          auto u = uuidByRouter.find(router);
          if (u != uuidByRouter.end()) return u->second;
        }
      }
    }
    if (!soleKeyLoaded) {
      soleKeyLoaded = true;
      auto users = getActiveUsers(*db);
      if (users && users->size() == 1) soleKey = (*users)[0].UUID;
    }
    return soleKey;
  }
};

// sources: the source addresses the poll needs, in canonical form (others are not indexed).
Attribution buildAttribution(Db& db, const ConnectionTable& table,
                             const std::unordered_set<std::string_view>& sources, const Time& now) {
  Attribution a;
  a.db = &db;
  if (sources.empty()) return a;
  Time cutoff = addSeconds(now, -kAttributionWindowSeconds);
  std::unordered_set<std::string> routers;
  table.forEach([&](const std::string&, const ConnectionInfo& info) {
    if (info.RouterName.empty() || info.SourceIP.empty()) return;
    if (!cutoff.before(info.LastSeen)) return;  // logged 60 s ago or earlier
    // The log stream records canonical texts already; an IPv6 text is put in that form here
    // too, so the comparison never depends on who wrote the entry.
    std::string_view source = info.SourceIP;
    std::string rewritten;
    if (source.find(':') != std::string_view::npos) {
      rewritten = canonicalIPAddress(source);
      source = rewritten;
    }
    if (!sources.contains(source)) return;
    auto& list = a.routersBySource.try_emplace(std::string(source)).first->second;
    if (std::find(list.begin(), list.end(), info.RouterName) == list.end()) {
      list.push_back(info.RouterName);
    }
    routers.insert(info.RouterName);
  });
  if (routers.empty()) return a;
  // One scan in table order gives each name the row that "SELECT uuid FROM users WHERE
  // router_name = ? AND is_active = 1" would give first.
  // A failed scan leaves those connections unattributed this poll (ignored by design).
  (void)forEachActiveRouterKey(db, [&](std::string_view routerName, std::string_view uuid) {
    std::string router(routerName);
    if (routers.contains(router)) a.uuidByRouter.try_emplace(router, uuid);
  });
  return a;
}

}  // namespace

Result<ClashConnections> decodeClashConnections(std::string_view body) {
  ClashConnections doc;
  auto r = withParsedJson(body, [&](JsonElement root) -> Result<> {
    if (root.is_null()) return {};
    return decodeFields(
        root, {{"connections", JsonCustomField([&doc](JsonElement list) -> Result<> {
                  simdjson::dom::array arr;
                  if (list.get_array().get(arr)) {
                    return fail("json: cannot unmarshal connections into []ClashConnection");
                  }
                  // A repeated member replaces the list (Go's rule), never adds to it.
                  doc.Connections.clear();
                  doc.Connections.reserve(arr.size());
                  for (JsonElement e : arr) {
                    ClashConnection c;
                    if (auto d = decodeConnection(e, c); !d) return d;
                    doc.Connections.push_back(std::move(c));
                  }
                  return {};
                })},
               {"downloadTotal", &doc.DownloadTotal},
               {"uploadTotal", &doc.UploadTotal}});
  });
  if (!r) return std::unexpected(r.error());
  return doc;
}

std::string determineUUID(Db& db, const ConnectionTable& table, const ClashConnection& conn,
                          const Time& now) {
  CanonicalSources canonical;
  std::string_view source = canonical.of(conn.Metadata.SourceIP);
  std::unordered_set<std::string_view> sources;
  if (!source.empty()) sources.insert(source);
  Attribution a = buildAttribution(db, table, sources, now);
  return a.resolve(source);
}

std::vector<std::optional<int64_t>> TrafficCache::lastBytes(
    std::span<const std::string* const> ids) const {
  std::vector<std::optional<int64_t>> found;
  found.reserve(ids.size());
  ReaderLock lock(mu_);
  for (const std::string* id : ids) {
    auto it = entries_.find(*id);
    found.push_back(it == entries_.end() ? std::nullopt : std::optional(it->second.LastBytes));
  }
  return found;
}

void TrafficCache::store(std::span<Update> updates, const Time& now) {
  WriterLock lock(mu_);
  for (Update& u : updates) {
    CachedConnection& entry = entries_[*u.ID];
    entry.UUID = std::move(u.UUID);
    entry.LastBytes = u.Total;
    entry.LastUpdate = now;
    entry.Restored = false;
  }
}

std::vector<CachedTotal> TrafficCache::beginRound(const Time& now, std::span<const Listed> listed) {
  const Time cutoff = addSeconds(now, -kCacheLifetimeSeconds);
  std::vector<CachedTotal> kept;
  WriterLock lock(mu_);
  if (!holdsRestored_) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.LastUpdate.before(cutoff); });
    return kept;
  }
  // Only in the first rounds after a start: the listed ids are looked up as a set.
  std::unordered_set<std::string_view> ids;
  for (const Listed& c : listed) ids.insert(c.ID);
  std::erase_if(entries_, [&](const auto& kv) {
    if (!kv.second.Restored) return kv.second.LastUpdate.before(cutoff);
    if (!ids.contains(kv.first)) return true;
    kept.push_back({kv.first, kv.second.UUID, kv.second.LastBytes});
    return false;
  });
  holdsRestored_ = !kept.empty();
  return kept;
}

std::vector<CachedTotal> TrafficCache::unsavedTotals() const {
  std::vector<CachedTotal> totals;
  ReaderLock lock(mu_);
  for (const auto& [id, e] : entries_) {
    if (e.StreamUnsaved) totals.push_back({id, e.UUID, e.LastBytes});
  }
  return totals;
}

void TrafficCache::markSaved(std::span<const CachedTotal> saved) {
  WriterLock lock(mu_);
  for (const CachedTotal& t : saved) {
    auto it = entries_.find(t.ID);
    if (it != entries_.end() && it->second.LastBytes == t.Total) it->second.StreamUnsaved = false;
  }
}

void TrafficCache::plant(std::string id, CachedConnection entry) {
  WriterLock lock(mu_);
  if (entry.Restored) holdsRestored_ = true;
  entries_.insert_or_assign(std::move(id), std::move(entry));
}

size_t TrafficCache::size() const {
  ReaderLock lock(mu_);
  return entries_.size();
}

std::optional<CachedConnection> TrafficCache::find(std::string_view id) const {
  ReaderLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

ActiveCounts TrafficCache::countWrittenAfter(const Time& since) const {
  ActiveCounts counts;
  // Keys are compared by view into the cache's own strings, valid while the lock is held.
  std::unordered_set<std::string_view> keys;
  ReaderLock lock(mu_);
  for (const auto& [id, entry] : entries_) {
    if (!since.before(entry.LastUpdate)) continue;
    ++counts.Connections;
    keys.insert(entry.UUID);
  }
  counts.Users = static_cast<int64_t>(keys.size());
  return counts;
}

ActiveCounts TrafficCache::activeCounts(const Time& since) const {
  {
    ReaderLock lock(mu_);
    if (latestSnapshot_ && since.before(latestSnapshotAt_)) return *latestSnapshot_;
  }
  return countWrittenAfter(since);
}

void TrafficCache::setLatestSnapshot(std::optional<ActiveCounts> counts, const Time& at) {
  WriterLock lock(mu_);
  latestSnapshot_ = counts;
  latestSnapshotAt_ = at;
}

void updateRouterConnection(Db& db, const std::string& uuid, const std::string& sourceIP) {
  auto routerID = routerIDOfUser(db, uuid);
  if (!routerID || routerID->empty()) return;
  (void)touchRouter(db, *routerID, sourceIP);  // its result is ignored: a stamp, not a count
}

void applyClashConnections(Db& db, const ConnectionTable& table, TrafficCache& cache,
                           const ClashConnections& doc, const Time& now) {
  // Restored totals of listed connections: those this poll cannot attribute are written again
  // with its totals, so that a second restart still finds them.
  std::vector<CachedTotal> restored;
  {
    std::vector<TrafficCache::Listed> listed;
    listed.reserve(doc.Connections.size());
    for (const auto& c : doc.Connections) listed.push_back({c.ID});
    restored = cache.beginRound(now, listed);
  }

  CanonicalSources canonical;
  std::unordered_set<std::string_view> sources;
  for (const auto& c : doc.Connections) {
    if (!c.Metadata.SourceIP.empty()) sources.insert(canonical.of(c.Metadata.SourceIP));
  }
  Attribution attribution = buildAttribution(db, table, sources, now);

  std::vector<TrafficRow> rows;
  std::vector<TrafficCache::Update> stores;
  // Router stamps: the key of each attributed connection with a source address, in list order.
  std::vector<TrafficStamp> stamps;
  stores.reserve(doc.Connections.size());
  {
    // Totals stored earlier in this poll, for a document that lists one id twice.
    std::unordered_map<std::string_view, int64_t> storedThisPoll;
    std::vector<std::string> owners;
    owners.reserve(doc.Connections.size());
    std::vector<const std::string*> ownedIDs;
    std::vector<int64_t> totals(doc.Connections.size(), 0);
    for (size_t i = 0; i < doc.Connections.size(); ++i) {
      const ClashConnection& c = doc.Connections[i];
      // Counters no sing-box sends (negative, or a sum past int64) would record nonsense or
      // overflow; such a connection is left out of the poll as if nobody owned it.
      if (c.Upload < 0 || c.Download < 0 ||
          __builtin_add_overflow(c.Upload, c.Download, &totals[i])) {
        owners.emplace_back();
        continue;
      }
      owners.push_back(attribution.resolve(canonical.of(c.Metadata.SourceIP)));
      if (!owners.back().empty()) ownedIDs.push_back(&c.ID);
    }
    // The previous totals of the attributed connections, in their order, read in one pass.
    std::vector<std::optional<int64_t>> cached = cache.lastBytes(ownedIDs);
    size_t nextCached = 0;
    for (size_t i = 0; i < doc.Connections.size(); ++i) {
      const ClashConnection& c = doc.Connections[i];
      std::string& uuid = owners[i];
      if (uuid.empty()) continue;
      const std::optional<int64_t>& previous = cached[nextCached++];
      const std::string_view domain = trafficDomain(c.Metadata.Host, c.Metadata.DestinationIP);
      const int64_t total = totals[i];
      int64_t delta = total;
      if (auto s = storedThisPoll.find(c.ID); s != storedThisPoll.end()) {
        delta = total - s->second;
      } else if (previous) {
        delta = total - *previous;
      }
      storedThisPoll[c.ID] = total;
      stores.push_back({&c.ID, std::move(uuid), total});
      if (delta > 0) rows.push_back({stores.back().UUID, domain, delta});
      if (!c.Metadata.SourceIP.empty()) stamps.push_back({stores.back().UUID, c.Metadata.SourceIP});
    }
  }
  if (stores.empty()) return;
  // rows and stamps point into stores; stores was reserved up front and never reallocates.

  std::vector<ConnectionTotal> totals;
  totals.reserve(stores.size() + restored.size());
  for (const auto& u : stores) totals.push_back({*u.ID, u.UUID, u.Total});
  if (!restored.empty()) {
    std::unordered_set<std::string_view> stored;
    for (const auto& u : stores) stored.insert(*u.ID);
    for (const auto& r : restored) {
      if (!stored.contains(r.ID)) totals.push_back({r.ID, r.UUID, r.Total});
    }
  }
  const ConnectionTotals kept{totals, now, addSeconds(now, -kCacheLifetimeSeconds)};
  auto written = recordTrafficPoll(db, rows, stamps, &kept);
  // When the poll's rows could not be committed at all, the cache keeps the old totals so the
  // next poll counts these bytes again instead of losing them.
  if (!written) return;
  for (const auto& row : rows)
    bump(counters().Traffic.BytesRecorded, static_cast<uint64_t>(row.Bytes));

  cache.store(stores, now);
}

Result<size_t> restoreTrafficCache(Db& db, TrafficCache& cache) {
  // Every stored total, whatever its age: the first round after the start drops those whose
  // connection has closed, and the writes of the totals prune the table.
  auto stored = loadConnectionTotals(db, Time{});
  if (!stored) return std::unexpected(stored.error());
  for (auto& t : *stored) {
    cache.plant(std::move(t.ID), {.UUID = std::move(t.UUID),
                                  .LastBytes = t.Total,
                                  .LastUpdate = t.UpdatedAt,
                                  .Restored = true});
  }
  return stored->size();
}

void collectClashStats(Db& db, const ConnectionTable& table, TrafficCache& cache,
                       const std::string& clashBaseURL, Runtime& runtime) {
  HttpRequest req;
  req.Url = clashBaseURL + "/connections";
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPollTimeout);
  req.MaxBodyBytes = kMaxConnectionsAnswerBytes;
  req.Direct = true;  // sing-box on the loopback: a proxy from the environment cannot reach it
  auto resp = httpRequest(req);
  if (!resp) return countPoll(PollOutcome::Error);
  auto doc = decodeClashConnections(resp->Body);
  if (!doc) return countPoll(PollOutcome::Invalid);
  applyClashConnections(db, table, cache, *doc, runtime.now());
  countPoll(PollOutcome::Ok);
}

size_t StreamCounter::pendingRows() const {
  MutexLock lock(mu_);
  return rows_.size();
}

ActiveCounts StreamCounter::latest() const {
  MutexLock lock(mu_);
  return latest_;
}

void StreamCounter::pollInstead() {
  pollInstead_.store(true, std::memory_order_relaxed);
  cache_.setLatestSnapshot(std::nullopt);
}

size_t StreamCounter::RowKeyHash::operator()(const RowKey& k) const noexcept {
  const size_t h = std::hash<std::string_view>{}(k.UUID);
  return h ^
         (std::hash<std::string_view>{}(k.Domain) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void StreamCounter::count(size_t i, const StreamConnection& c, int64_t total,
                          std::optional<int64_t> previous, const std::string& uuid) {
  const int64_t delta = previous ? total - *previous : total;
  if (delta > 0) {
    auto it = rowIndex_.find(RowKey{uuid, c.Domain});
    if (it == rowIndex_.end()) {
      PendingRow& row = rows_.emplace_back(PendingRow{uuid, std::string(c.Domain), 0});
      it = rowIndex_.emplace(RowKey{row.UUID, row.Domain}, rows_.size() - 1).first;
    }
    int64_t& bytes = rows_[it->second].Bytes;
    // Many connections of one key and domain can add up past int64 (hostile counters): the row
    // stays at the largest count rather than wrapping to a negative one.
    if (bytes != kMaxCount && __builtin_add_overflow(bytes, delta, &bytes)) {
      bytes = kMaxCount;
      ++saturatedRows_;
    }
  }
  totalsPending_ = true;
  ++counting_.Connections;
  auto seen = keys_.find(uuid);
  if (seen == keys_.end()) seen = keys_.emplace(uuid, KeySeen{}).first;
  KeySeen& key = seen->second;
  if (key.Snapshot != snapshot_) {
    key.Snapshot = snapshot_;
    key.StampAt = kNoStamp;
    ++counting_.Users;
  }
  // Known connections are counted before new ones, so places come out of order.
  if (!c.SourceIP.empty() && (key.StampAt == kNoStamp || i > key.StampAt)) {
    key.StampAt = i;
    key.Source.assign(c.SourceIP);
  }
}

void StreamCounter::apply(const ClashConnections& doc, const Time& now) {
  std::vector<StreamConnection> connections;
  connections.reserve(doc.Connections.size());
  for (const auto& c : doc.Connections) {
    connections.push_back({c.ID, c.Metadata.SourceIP,
                           trafficDomain(c.Metadata.Host, c.Metadata.DestinationIP), c.Upload,
                           c.Download});
  }
  apply(connections, now);
}

void StreamCounter::apply(std::span<const StreamConnection> connections, const Time& now) {
  MutexLock lock(mu_);
  ++snapshot_;
  counting_ = {};
  listed_.clear();
  unknown_.clear();
  for (const StreamConnection& c : connections) {
    // Counters no sing-box sends (negative, or a sum past int64) are left out, as the poll does.
    int64_t total = 0;
    if (c.Upload < 0 || c.Download < 0 || __builtin_add_overflow(c.Upload, c.Download, &total))
      total = TrafficCache::kNotCounted;
    listed_.push_back({c.ID, total});
  }
  (void)cache_.beginRound(now, listed_);  // restored totals still listed are counted below
  // Known connections (a snapshot's all but the newest) are counted in place in one hold of the
  // cache's lock; a connection keeps the key of its first attribution, so only new ids need the
  // tables. A duplicate id finds the total its first listing just stored, as the poll counts it.
  auto counted = [&](size_t i, std::optional<int64_t> previous, const std::string& uuid) {
    mu_.assertHeld();  // this call's own lock; the analysis cannot follow it into the cache
    count(i, connections[i], listed_[i].Total, previous, uuid);
  };
  cache_.advance(listed_, now, unknown_, counted);
  if (!unknown_.empty()) {
    // New connections: attributed from the tables without the cache's lock held.
    CanonicalSources canonical;
    std::unordered_set<std::string_view> sources;
    for (size_t i : unknown_) {
      if (!connections[i].SourceIP.empty()) sources.insert(canonical.of(connections[i].SourceIP));
    }
    Attribution attribution = buildAttribution(db_, table_, sources, now);
    owners_.clear();
    for (size_t i : unknown_)
      owners_.push_back(attribution.resolve(canonical.of(connections[i].SourceIP)));
    cache_.admit(listed_, unknown_, owners_, now, counted);
  }
  latest_ = counting_;
  if (!pollingInstead()) cache_.setLatestSnapshot(latest_, now);
}

Result<> StreamCounter::flush(const Time& now) {
  MutexLock lock(mu_);
  // The latest snapshot's stamps in list order: each router gets the source of its last one.
  std::vector<std::pair<size_t, TrafficStamp>> placed;
  for (const auto& [uuid, key] : keys_) {
    if (key.Snapshot == snapshot_ && key.StampAt != kNoStamp)
      placed.push_back({key.StampAt, {uuid, key.Source}});
  }
  if (rows_.empty() && !totalsPending_ && placed.empty()) return {};
  std::sort(placed.begin(), placed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TrafficStamp> stamps;
  stamps.reserve(placed.size());
  for (const auto& p : placed) stamps.push_back(p.second);
  std::vector<TrafficRow> rows;
  rows.reserve(rows_.size());
  for (const auto& r : rows_) rows.push_back({r.UUID, r.Domain, r.Bytes});
  // Copies of the unsaved totals: the transaction runs without the cache's lock.
  std::vector<CachedTotal> unsaved;
  if (totalsPending_) unsaved = cache_.unsavedTotals();
  std::vector<ConnectionTotal> totals;
  totals.reserve(unsaved.size());
  for (const auto& t : unsaved) totals.push_back({t.ID, t.UUID, t.Total});
  const ConnectionTotals kept{totals, now, addSeconds(now, -kCacheLifetimeSeconds)};
  if (auto r = recordTrafficPoll(db_, rows, stamps, &kept); !r) return r;
  cache_.markSaved(unsaved);
  for (const auto& row : rows_)
    bump(counters().Traffic.BytesRecorded, static_cast<uint64_t>(row.Bytes));
  if (saturatedRows_ > 0) {
    logf("Streamed traffic: {} row(s) reached {} bytes and were recorded at that count",
         saturatedRows_, kMaxCount);
  }
  saturatedRows_ = 0;
  rowIndex_.clear();
  rows_.clear();
  totalsPending_ = false;
  // Stamps are written once; keys of connections gone since are forgotten.
  keys_.clear();
  return {};
}

void flushStream(StreamCounter& stream, const Time& now) {
  if (auto r = stream.flush(now); !r)
    logf("Failed to write streamed traffic: {}", r.error().message);
}

LivenessBeacon registerStatsCollector(Liveness& liveness) {
  logLine("Starting stats collector...");
  return liveness.watch("stats collector", kPollPeriod + kPollTimeout + kWorkerStallMargin);
}

void runStatsCollector(Db& db, const ConnectionTable& table, TrafficCache& cache,
                       const std::string& clashBaseURL, const std::string& markerPrefix,
                       std::stop_token stop, Runtime& runtime, LivenessBeacon beacon,
                       StreamCounter* stream) {
  std::vector<PeriodicJob> jobs;
  jobs.push_back({kPollPeriod,
                  [&] {
                    if (stream != nullptr) flushStream(*stream, runtime.now());
                    if (stream == nullptr || stream->pollingInstead()) {
                      collectClashStats(db, table, cache, clashBaseURL, runtime);
                    }
                    Time now = runtime.now();
                    std::string local = formatDateTime(now);  // "YYYY-MM-DD HH:MM:SS", local zone
                    int minute = std::stoi(local.substr(14, 2));
                    if (minute % 5 == 0) aggregateStats(db, markerPrefix, now);
                    beacon.alive();
                  },
                  false});
  runPeriodic(jobs, runtime, stop);
}

}  // namespace kerv
