// The metrics worker and its sampler. The worker owns its previous readings (a MetricsBaseline on
// its own stack); nothing else touches them, so they need no lock. It reads the traffic poller's
// cache through its queries (which take the cache's own lock), and writes samples to
// system_metrics through db with no lock of the agent held.
//
// The sampler runs every 10 seconds for the life of the process, so it reads each kernel file
// with plain read(2) calls into a stack buffer: one read for a /proc file, no whole-file copies.
#include "metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "metrics/rollup.h"
#include "store/database.h"
#include "support/counters.h"
#include "support/fd.h"
#include "support/files.h"
#include "support/liveness.h"
#include "support/log.h"
#include "support/text.h"

namespace kerv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest line the line reader accepts; a longer one ends the reading with an error.
constexpr size_t kMaxLineLength = 64 * 1024;

// Paths are built in a fixed buffer: they are short, and the sampler avoids heap work.
struct PathBuffer {
  char text[512];
  bool ok = true;
};

PathBuffer joinPath(std::initializer_list<std::string_view> parts) {
  PathBuffer p;
  size_t n = 0;
  for (std::string_view part : parts) {
    if (n + part.size() >= sizeof p.text) {
      p.ok = false;
      break;
    }
    std::memcpy(p.text + n, part.data(), part.size());
    n += part.size();
  }
  p.text[n] = '\0';
  return p;
}

// "open /proc/stat: no such file or directory", the form files.h uses for the same failures.
Error systemError(const char* op, const char* path, int err) {
  return Error{std::string(op) + " " + path + ": " + errnoMessage(err)};
}

Result<UniqueFd> openForReading(const PathBuffer& path) {
  if (!path.ok) return fail(std::string("open ") + path.text + "...: file name too long");
  UniqueFd f(::open(path.text, O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::unexpected(systemError("open", path.text, errno));
  return f;
}

// Reads into buf[0, cap), retrying on EINTR; the number of bytes read (0 at end of file).
Result<size_t> readSome(const UniqueFd& f, const char* path, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(f.fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(systemError("read", path, errno));
  }
}

// Calls onLine(line) for each line of the file, without its newline, until onLine returns false.
// A /proc file arrives whole in the first read, so the carry-over string is used only for a line
// that straddles two reads.
template <class OnLine>
Result<> scanLines(std::string_view pathText, OnLine&& onLine) {
  PathBuffer path = joinPath({pathText});
  auto f = openForReading(path);
  if (!f) return std::unexpected(f.error());
  char buf[4096];
  std::string carry;
  for (;;) {
    auto n = readSome(*f, path.text, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (carry.size() + chunk.size() > kMaxLineLength) {
          return fail(std::string("read ") + path.text + ": line too long");
        }
        carry.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      bool more;
      if (carry.empty()) {
        more = onLine(line);
      } else {
        carry.append(line);
        more = onLine(std::string_view(carry));
        carry.clear();
      }
      if (!more) return {};
    }
  }
  if (!carry.empty()) onLine(std::string_view(carry));
  return {};
}

// The next white-space separated field of rest (empty when none is left); rest moves past it.
std::string_view nextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && isSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !isSpace(rest[j])) ++j;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// An unsigned decimal number; 0 when the text is anything else (sign, other characters, overflow).
uint64_t parseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

struct InterfaceReading {
  std::string_view Interface;  // empty: none of kMetricsInterfaces was readable
  NetCounters Counters;
};

InterfaceReading readFirstInterface(std::string_view netClassDir) {
  for (std::string_view iface : kMetricsInterfaces) {
    if (auto r = readNetworkStats(iface, netClassDir)) return {iface, *r};
  }
  return {};
}

// Bytes moved between two readings of a counter; 0 when the counter went backwards (the
// interface was reset), rather than an unsigned wrap-around worth exabytes.
uint64_t counterDelta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

Result<CPUStat> readCPUStat(std::string_view path) {
  CPUStat stat;
  auto scanned = scanLines(path, [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view fields[6];
    int count = 0;
    for (; count < 6; ++count) {
      fields[count] = nextField(rest);
      if (fields[count].empty()) break;
    }
    if (count == 6 && fields[0] == "cpu") {
      stat.User = parseUnsigned(fields[1]);
      stat.Nice = parseUnsigned(fields[2]);
      stat.System = parseUnsigned(fields[3]);
      stat.Idle = parseUnsigned(fields[4]);
      stat.IOWait = parseUnsigned(fields[5]);
    }
    return false;  // the first line only
  });
  if (!scanned) return std::unexpected(scanned.error());
  return stat;
}

double collectCPUUsage(MetricsBaseline& base, std::string_view procStatPath) {
  auto stat = readCPUStat(procStatPath);
  if (!stat) return 0;
  const CPUStat& now = *stat;
  const CPUStat& before = base.CPU;
  uint64_t totalNow = now.User + now.Nice + now.System + now.Idle + now.IOWait;
  uint64_t totalBefore = before.User + before.Nice + before.System + before.Idle + before.IOWait;
  // Signed differences: iowait may go backwards on Linux, and an unsigned wrap would give a
  // figure far outside 0..100. Busy time is clamped into [0, total].
  double dTotal = static_cast<double>(static_cast<int64_t>(totalNow - totalBefore));
  double dIdle = static_cast<double>(static_cast<int64_t>(now.Idle - before.Idle));
  base.CPU = now;
  if (dTotal <= 0) return 0;
  double busy = std::clamp(dTotal - dIdle, 0.0, dTotal);
  return busy / dTotal * 100;
}

double collectMemoryUsage(std::string_view memInfoPath) {
  uint64_t total = 0;
  uint64_t available = 0;
  auto scanned = scanLines(memInfoPath, [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view name = nextField(rest);
    std::string_view value = nextField(rest);
    if (value.empty()) return true;
    if (name == "MemTotal:") {
      total = parseUnsigned(value);
    } else if (name == "MemAvailable:") {
      available = parseUnsigned(value);
    }
    return !(total != 0 && available != 0);
  });
  (void)scanned;  // a read failure part-way keeps what was read, like an end of file
  if (total == 0) return 0;
  uint64_t used = total >= available ? total - available : 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

Result<NetCounters> readNetworkStats(std::string_view iface, std::string_view netClassDir) {
  NetCounters counters;
  const std::string_view names[2] = {"/statistics/rx_bytes", "/statistics/tx_bytes"};
  uint64_t* targets[2] = {&counters.Rx, &counters.Tx};
  for (int i = 0; i < 2; ++i) {
    PathBuffer path = joinPath({netClassDir, "/", iface, names[i]});
    auto f = openForReading(path);
    if (!f) return std::unexpected(f.error());
    // A counter is at most 20 digits and a newline; anything longer does not parse anyway.
    char buf[64];
    size_t len = 0;
    for (;;) {
      auto n = readSome(*f, path.text, buf + len, sizeof buf - len);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      len += *n;
      if (len == sizeof buf) break;
    }
    *targets[i] = parseUnsigned(trimSpace(std::string_view(buf, len)));
  }
  return counters;
}

Throughput collectNetworkBandwidth(MetricsBaseline& base,
                                   std::chrono::steady_clock::duration elapsed,
                                   std::string_view netClassDir) {
  InterfaceReading reading = readFirstInterface(netClassDir);
  if (reading.Interface.empty()) return {};
  Throughput t;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Counters of another interface, or none at all, are no baseline: differencing against them
  // would report every byte since boot as one interval's traffic.
  if (seconds > 0 && reading.Interface == base.NetInterface) {
    t.Rx =
        static_cast<double>(counterDelta(reading.Counters.Rx, base.NetRx)) * 8 / 1000000 / seconds;
    t.Tx =
        static_cast<double>(counterDelta(reading.Counters.Tx, base.NetTx)) * 8 / 1000000 / seconds;
  }
  base.NetRx = reading.Counters.Rx;
  base.NetTx = reading.Counters.Tx;
  base.NetInterface = reading.Interface;
  return t;
}

ActiveCounts collectActiveConnections(const TrafficCache& cache, const Time& now) {
  return cache.activeCounts(addSeconds(now, -kActiveConnectionWindow.count()));
}

Result<> saveSystemMetrics(Db& db, const SystemMetrics& m) { return insertSystemMetrics(db, m); }

void takeMetricsBaselines(MetricsBaseline& base, const MetricsSources& sources, Runtime& runtime) {
  base.CPU = readCPUStat(sources.ProcStat).value_or(CPUStat{});
  InterfaceReading reading = readFirstInterface(sources.NetClassDir);
  base.NetRx = reading.Counters.Rx;
  base.NetTx = reading.Counters.Tx;
  base.NetInterface = reading.Interface;
  base.Time = runtime.steadyNow();
}

namespace {

// The sample as the Prometheus page shows it.
void recordLoad(const SystemMetrics& m) {
  auto& load = counters().Load;
  setGauge(load.CPUPercent, m.CPUUsage);
  setGauge(load.MemoryPercent, m.MemoryUsage);
  setGauge(load.ReceiveMbps, m.RxBandwidth);
  setGauge(load.TransmitMbps, m.TxBandwidth);
  // After the values, so a scrape that sees the flag sees a whole sample.
  load.Sampled.store(true, std::memory_order_release);
}

}  // namespace

SystemMetrics collectSystemMetrics(const TrafficCache& cache, MetricsBaseline& base,
                                   const MetricsSources& sources, Runtime& runtime) {
  SteadyClock::time_point steadyNow = runtime.steadyNow();
  SystemMetrics m;
  m.Timestamp = runtime.now();
  SteadyClock::duration elapsed = steadyNow - base.Time;
  m.CPUUsage = collectCPUUsage(base, sources.ProcStat);
  m.MemoryUsage = collectMemoryUsage(sources.MemInfo);
  Throughput t = collectNetworkBandwidth(base, elapsed, sources.NetClassDir);
  m.RxBandwidth = t.Rx;
  m.TxBandwidth = t.Tx;
  ActiveCounts active = collectActiveConnections(cache, m.Timestamp);
  m.ActiveConnections = active.Connections;
  m.ActiveUsers = active.Users;
  base.Time = steadyNow;
  recordLoad(m);
  return m;
}

void runMetricsCollector(Db& db, const TrafficCache& cache, const MetricsSources& sources,
                         std::stop_token stop, Runtime& runtime, LivenessBeacon beacon) {
  using namespace std::chrono_literals;
  logLine("Starting system metrics collector...");
  MetricsBaseline base;
  takeMetricsBaselines(base, sources, runtime);
  std::vector<PeriodicJob> jobs;
  jobs.push_back({10s, [&] {
                    SystemMetrics m = collectSystemMetrics(cache, base, sources, runtime);
                    if (auto r = saveSystemMetrics(db, m); !r) {
                      logf("Failed to save metrics: {}", r.error().message);
                    }
                  }});
  jobs.push_back({1h, [&db, &runtime] {
                    if (auto r = cleanupOldMetrics(db, runtime.now()); !r) {
                      logf("Failed to cleanup old metrics: {}", r.error().message);
                    }
                  }});
  jobs.push_back({24h, [&db, &runtime] {
                    if (auto r = cleanupOldTraffic(db, runtime.now()); !r) {
                      logf("Failed to cleanup old traffic: {}", r.error().message);
                    }
                  }});
  jobs.push_back({5min, [&db, &runtime] {
                    if (auto r = aggregate5MinuteMetrics(db, runtime.now()); !r) {
                      logf("Failed to aggregate 5min metrics: {}", r.error().message);
                    }
                  }});
  jobs.push_back({1h, [&db, &runtime] {
                    if (auto r = aggregateHourlyMetrics(db, runtime.now()); !r) {
                      logf("Failed to aggregate hourly metrics: {}", r.error().message);
                    }
                  }});
  // Every pass of the loop (a job done, or a wake-up) counts as a round.
  runPeriodic(jobs, runtime, stop, [beacon] { beacon.alive(); });
}

LivenessBeacon registerMetricsCollector(Liveness& liveness) {
  // The 10-second sample keeps it waking at least that often.
  return liveness.watch("metrics collector", std::chrono::seconds(10) + kWorkerStallMargin);
}

}  // namespace kerv
