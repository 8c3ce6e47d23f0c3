// System metrics sampling. The metrics worker stores one load sample of the node (CPU, memory,
// network throughput, active connections and keys) every 10 seconds as a row of system_metrics,
// and runs on the same thread, one job at a time, the roll-ups and prunes of rollup.h.
//
// CPU and memory come from /proc, throughput from the interface counters under /sys/class/net,
// the connection figures from the traffic poller's cache (stats.h), which the caller hands in.
// Every location is a parameter so that tests feed recorded files from a temporary directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/metrics.h"
#include "support/constants.h"
#include "support/error.h"
#include "support/liveness.h"
#include "support/periodic.h"
#include "support/timefmt.h"
#include "tracking/stats.h"

namespace kerv {

// The five CPU counters of the first line of /proc/stat, in clock ticks.
struct CPUStat {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t IOWait = 0;
};

// Byte counters of one network interface.
struct NetCounters {
  uint64_t Rx = 0;
  uint64_t Tx = 0;
};

struct Throughput {
  double Rx = 0;  // megabits per second
  double Tx = 0;
};

// Where the sampler reads. The defaults are the kernel's own files.
struct MetricsSources {
  std::string ProcStat{kProcStatPath};
  std::string MemInfo{kMemInfoPath};
  std::string NetClassDir{kSysClassNetDir};  // holds <interface>/statistics/{rx,tx}_bytes
};

// The interfaces whose counters are measured, tried in this order; the first readable one counts.
inline constexpr std::string_view kMetricsInterfaces[] = {"eth0", "ens3", "ens5", "enp0s3"};

// How recently a connection-cache entry must have been refreshed to count as active: the traffic
// poller's period (120 s) plus 15 s, so every sample between two polls shows the latest poll's
// connections rather than only the samples just after it.
inline constexpr std::chrono::seconds kActiveConnectionWindow{120 + 15};

// The previous readings a sample is differenced against; the metrics worker keeps one.
struct MetricsBaseline {
  CPUStat CPU;
  uint64_t NetRx = 0;
  uint64_t NetTx = 0;
  // The interface NetRx/NetTx were read from; empty when no interface was readable. Throughput is
  // only computed against counters of the same interface.
  std::string_view NetInterface;
  // When the previous sample (or the baseline) was taken; a monotonic clock, so a change of the
  // wall clock never distorts the throughput.
  std::chrono::steady_clock::time_point Time;
};

// The metrics worker: logs "Starting system metrics collector...", takes the baselines, then
// serves five jobs on its thread until stop is requested: sample and store (10 s),
// cleanupOldMetrics (1 h), cleanupOldTraffic (24 h), aggregate5MinuteMetrics (5 min),
// aggregateHourlyMetrics (1 h). Failures are logged.
void runMetricsCollector(Db& db, const TrafficCache& cache, const MetricsSources& sources,
                         std::stop_token stop, Runtime& runtime, LivenessBeacon beacon = {});
// Puts the worker on the watchdog's liveness list, before its thread starts.
LivenessBeacon registerMetricsCollector(Liveness& liveness);

// Sets the previous readings from the current counters: CPU from sources.ProcStat (zeros when
// unreadable), network from the first readable interface of kMetricsInterfaces (zeros and no
// interface when none is), and the time to the runtime's steady now.
void takeMetricsBaselines(MetricsBaseline& base, const MetricsSources& sources, Runtime& runtime);

// One sample: all seven fields, stamped with the runtime's current time (the connection figures
// from cache); advances the previous readings.
SystemMetrics collectSystemMetrics(const TrafficCache& cache, MetricsBaseline& base,
                                   const MetricsSources& sources, Runtime& runtime);

// CPU busy percentage since base.CPU (iowait counts as busy), and base.CPU := the new counters. 0
// when the file cannot be read (base.CPU then stays) or no time passed. Counters that went
// backwards give a figure clamped to 0..100.
double collectCPUUsage(MetricsBaseline& base, std::string_view procStatPath = kProcStatPath);

// The counters user, nice, system, idle, iowait of the first line of the file, when it starts
// with the field "cpu" and has at least 6 fields (zeros otherwise; a field that is not an
// unsigned decimal counts as 0). An error when the file cannot be opened or read.
Result<CPUStat> readCPUStat(std::string_view path = kProcStatPath);

// (MemTotal - MemAvailable) / MemTotal * 100 from a meminfo file; 0 when the file cannot be read
// or has no MemTotal; 100 when it has no MemAvailable.
double collectMemoryUsage(std::string_view memInfoPath = kMemInfoPath);

// Throughput since the previous reading over the first readable interface of
// kMetricsInterfaces, in megabits per second, and the previous counters := the new ones. Zeros
// when no interface is readable (previous counters unchanged), when elapsed is not positive, and
// when the previous counters came from another interface or from none (a fresh baseline, not a
// count since boot). A counter that went backwards (interface reset) gives 0 for that direction.
Throughput collectNetworkBandwidth(MetricsBaseline& base,
                                   std::chrono::steady_clock::duration elapsed,
                                   std::string_view netClassDir = kSysClassNetDir);

// The rx_bytes and tx_bytes counters of one interface under netClassDir. An error when either
// file cannot be read; a content that is not an unsigned decimal (after trimming white space)
// counts as 0.
Result<NetCounters> readNetworkStats(std::string_view iface,
                                     std::string_view netClassDir = kSysClassNetDir);

// Entries of the traffic poller's cache refreshed strictly after now minus
// kActiveConnectionWindow, and the number of distinct keys among them.
ActiveCounts collectActiveConnections(const TrafficCache& cache, const Time& now);

// Inserts one system_metrics row; the timestamp is stored as the UTC time in SQLite's own form
// "YYYY-MM-DD HH:MM:SS" (fraction dropped). Returns the database error, if any.
Result<> saveSystemMetrics(Db& db, const SystemMetrics& m);

}  // namespace kerv
