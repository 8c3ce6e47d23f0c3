// The log stream reader and the connection table.
//
// The table maps a sing-box connection id to what the log told about it: the client's source
// address and the router name (the VLESS user name). One worker follows the Clash API's "/logs"
// stream and writes the table line by line; a second worker drops entries not refreshed for 30 s.
// The traffic poller, the IP enforcer and the status endpoints read it through its queries, each
// under the table's reader lock.
//
// The stream is busy on a large node (several lines per proxied connection), so the per-line path
// is kept cheap: a line is checked and decoded in one pass without copying it (decodeTextMembers),
// a payload that does not start with "[digit" is dropped before any lock, and the patterns are
// compiled once.
#include "tracking/logstream.h"

#include <re2/re2.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "store/database.h"
#include "store/keys.h"
#include "support/counters.h"
#include "support/http_client.h"
#include "support/json_read.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/netaddr.h"

namespace kerv {

namespace {

// The three patterns, compiled once when the process starts. connIDPattern is applied by hand
// below (it is a fixed "[" and a digit run at the start); the regex stays as its definition and
// the tests hold the two to the same answers.
const RE2 connIDPattern(R"(^\[(\d+))");
// A source address is dotted IPv4 or, in brackets, IPv6 (sing-box writes "from [2001:db8::1]:443").
const RE2 sourceAddrPattern(R"(from (?:([\d.]+)|\[([0-9A-Fa-f:.]+)\]):(\d+))");
const RE2 userTagPattern(R"(\[([a-zA-Z0-9]+)\])");

constexpr std::string_view kInboundFrom = "inbound connection from";
constexpr std::string_view kInboundVless = "inbound/vless";
constexpr auto kStaleAfter = std::chrono::seconds(30);
constexpr auto kCleanupPeriod = std::chrono::seconds(10);
constexpr auto kReconnectPause = std::chrono::seconds(5);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The id that connIDPattern captures, or an empty view when it does not match.
std::string_view connectionId(std::string_view payload) {
  if (payload.size() < 2 || payload[0] != '[' || !isDigit(payload[1])) return {};
  size_t end = 2;
  while (end < payload.size() && isDigit(payload[end])) ++end;
  return payload.substr(1, end - 1);
}

bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the first text that userTagPattern could match ("[", ASCII letters or digits, "]") starts
// at or after from, or npos. Lets the regex start at the first candidate instead of searching the
// whole payload, and skip payloads with none.
size_t nextTagCandidate(std::string_view s, size_t from) {
  for (size_t open = s.find('[', from); open != std::string_view::npos;
       open = s.find('[', open + 1)) {
    size_t end = open + 1;
    while (end < s.size() && isAlnum(s[end])) ++end;
    if (end > open + 1 && end < s.size() && s[end] == ']') return open;
  }
  return std::string_view::npos;
}

bool isIPv6Char(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Where the first text that sourceAddrPattern matches ("from ", digits and dots or a bracketed run
// of hexadecimal digits, colons and dots, then ":" and a digit) starts, or npos.
size_t sourceAddrCandidate(std::string_view s) {
  for (size_t at = s.find("from "); at != std::string_view::npos; at = s.find("from ", at + 1)) {
    size_t start = at + 5;
    size_t end = start;
    if (start < s.size() && s[start] == '[') {
      ++end;
      while (end < s.size() && isIPv6Char(s[end])) ++end;
      if (end == start + 1 || end >= s.size() || s[end] != ']') continue;
      ++end;
    } else {
      while (end < s.size() && (isDigit(s[end]) || s[end] == '.')) ++end;
      if (end == start) continue;
    }
    if (end + 1 < s.size() && s[end] == ':' && isDigit(s[end + 1])) return at;
  }
  return std::string_view::npos;
}

}  // namespace

Time connectionClockNow() {
  struct Cached {
    int64_t second = INT64_MIN;
    Time local;
  };
  thread_local Cached cached;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cached.second) {
    Time t;
    t.UnixSeconds = ts.tv_sec;
    cached.local = toLocal(t);
    cached.second = ts.tv_sec;
  }
  Time now = cached.local;
  now.Nanos = static_cast<int32_t>(ts.tv_nsec);
  return now;
}

void ConnectionTable::applyLogEntry(std::string_view payload) {
  std::string_view id = connectionId(payload);
  if (id.empty()) return;

  // An ending line removes the entry whatever else it records, so it needs no more matching.
  if (payload.find("EOF") != std::string_view::npos ||
      payload.find("closed") != std::string_view::npos) {
    WriterLock lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      entries_.erase(it);
      bump(counters().Stream.LinesApplied);
    }
    return;
  }

  // Matching needs no lock; only the table write does.
  // The hand-written scanners only find where the leftmost match starts; the patterns, run
  // anchored there, decide and capture.
  re2::StringPiece sourceIP;
  std::string canonicalIPv6;  // holds sourceIP for an IPv6 source
  bool haveSource = false;
  if (payload.find(kInboundFrom) != std::string_view::npos) {
    size_t at = sourceAddrCandidate(payload);
    re2::StringPiece ipv6;
    if (at != std::string_view::npos) {
      re2::StringPiece rest(payload.data() + at, payload.size() - at);
      haveSource = RE2::Consume(&rest, sourceAddrPattern, &sourceIP, &ipv6);
    }
    // An IPv6 source is recorded in its canonical text, the one every reader compares with; a
    // bracketed text that is no address records nothing.
    if (haveSource && sourceIP.empty()) {
      auto canonical = parseIPAddress(std::string_view(ipv6.data(), ipv6.size()));
      haveSource = canonical.has_value();
      if (haveSource) {
        canonicalIPv6 = std::move(*canonical);
        sourceIP = canonicalIPv6;
      }
    }
  }
  re2::StringPiece routerName;
  bool haveRouter = false;
  if (payload.find(kInboundVless) != std::string_view::npos) {
    size_t at = nextTagCandidate(payload, 0);
    while (at != std::string_view::npos) {
      re2::StringPiece rest(payload.data() + at, payload.size() - at);
      re2::StringPiece name;
      if (!RE2::Consume(&rest, userTagPattern, &name)) break;
      if (name != "0") {
        routerName = name;
        haveRouter = true;
        break;
      }
      at = nextTagCandidate(payload, static_cast<size_t>(rest.data() - payload.data()));
    }
  }
  if (!haveSource && !haveRouter) return;

  Time now = clock_ != nullptr ? clock_->now() : connectionClockNow();
  WriterLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(id), ConnectionInfo{}).first;
  }
  ConnectionInfo& e = it->second;
  if (haveSource) e.SourceIP.assign(sourceIP.data(), sourceIP.size());
  if (haveRouter) e.RouterName.assign(routerName.data(), routerName.size());
  e.LastSeen = std::move(now);
  bump(counters().Stream.LinesApplied);
}

bool decodeLogLine(std::string_view line, std::string_view* type, std::string_view* payload) {
  // The whole line is checked as JSON in one pass that also finds the two members; their texts
  // stay views into the line unless they need decoding, which goes to one reused buffer per thread.
  thread_local std::string decoded;
  *type = {};
  *payload = {};
  return decodeTextMembers(line, {{"type", type}, {"payload", payload}}, decoded).has_value();
}

bool processLogLine(ConnectionTable& table, std::string_view line) {
  bump(counters().Stream.LinesRead);
  std::string_view type;
  std::string_view payload;
  if (!decodeLogLine(line, &type, &payload)) {
    bump(counters().Stream.LinesInvalid);
    return false;
  }
  // The type says nothing the table needs.
  table.applyLogEntry(payload);
  return true;
}

void ConnectionTable::cleanupOld(const Time& now) {
  Time cutoff = addSeconds(now, -kStaleAfter.count());
  WriterLock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.LastSeen.before(cutoff); });
}

void ConnectionTable::plant(std::string id, ConnectionInfo info) {
  WriterLock lock(mu_);
  entries_.insert_or_assign(std::move(id), std::move(info));
}

size_t ConnectionTable::size() const {
  ReaderLock lock(mu_);
  return entries_.size();
}

std::optional<ConnectionInfo> ConnectionTable::find(std::string_view id) const {
  ReaderLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ConnectionTable::routerNames() const {
  std::unordered_set<std::string_view> seen;  // views into the entries, valid under the lock
  std::vector<std::string> names;
  ReaderLock lock(mu_);
  for (const auto& [id, info] : entries_) {
    if (!info.RouterName.empty() && seen.insert(info.RouterName).second) {
      names.push_back(info.RouterName);
    }
  }
  return names;
}

std::unordered_map<std::string, std::unordered_set<std::string>> ConnectionTable::sourcesByRouter()
    const {
  std::unordered_map<std::string, std::unordered_set<std::string>> sources;
  ReaderLock lock(mu_);
  for (const auto& [id, info] : entries_) {
    if (info.RouterName.empty() || info.SourceIP.empty()) continue;
    sources[info.RouterName].insert(info.SourceIP);
  }
  return sources;
}

void ConnectionTable::forEach(
    const std::function<void(const std::string& id, const ConnectionInfo& info)>& visit) const {
  ReaderLock lock(mu_);
  for (const auto& [id, info] : entries_) visit(id, info);
}

std::map<std::string, bool> getOnlineRoutersFromStream(Db& db, const ConnectionTable& table) {
  std::map<std::string, bool> online;
  std::vector<std::string> names = table.routerNames();
  auto keys = activeUsersOfRouterNames(db, names);
  if (!keys) return online;
  for (const auto& [name, uuid] : *keys) online[uuid] = true;
  return online;
}

Result<> readLogStream(ConnectionTable& table, const std::string& clashBaseURL) {
  // Whatever else holds the port answers with an error status; its body is no log, and retrying
  // at once would hammer it, so the status is an error (the loop pauses before the next try).
  long status = 0;
  auto read = httpStreamLines(
      clashBaseURL + "/logs",
      [&table](std::string_view line) {
        processLogLine(table, line);
        return true;
      },
      [&status](long s) {
        status = s;
        if (s == 200) counters().Stream.Connected.store(true, std::memory_order_relaxed);
        return s == 200;
      },
      /*direct=*/true);
  counters().Stream.Connected.store(false, std::memory_order_relaxed);
  if (!read) return read;
  if (status != 200) return fail(fmt::format("status {}", status));
  return {};
}

LivenessBeacon registerLogStreamWorkers(Liveness& liveness) {
  logLine("Starting log stream reader...");
  // The reader itself may wait on a quiet stream for any time; the cleanup ticks regardless and
  // takes the same lock, so it stands for both.
  return liveness.watch("connection cleanup", kCleanupPeriod + kWorkerStallMargin);
}

void runLogStreamReader(ConnectionTable& table, const std::string& clashBaseURL,
                        std::stop_token stop, Runtime& runtime) {
  while (!stop.stop_requested()) {
    auto r = readLogStream(table, clashBaseURL);
    if (stop.stop_requested()) return;
    bump(counters().Stream.Reconnects);
    if (r) continue;
    logf("Log stream error: {}, reconnecting in 5s...", r.error().message);
    if (!runtime.sleepUntil(runtime.steadyNow() + kReconnectPause, stop)) return;
  }
}

void runConnectionCleanup(ConnectionTable& table, std::stop_token stop, Runtime& runtime,
                          LivenessBeacon beacon) {
  std::vector<PeriodicJob> jobs;
  jobs.push_back({kCleanupPeriod,
                  [&table, &runtime, beacon] {
                    table.cleanupOld(runtime.now());
                    beacon.alive();
                  },
                  false});
  runPeriodic(jobs, runtime, stop);
}

}  // namespace kerv
