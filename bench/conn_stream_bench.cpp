// One frame of the connections stream with 10,000 open connections (a snapshot recorded by the
// bench itself, in the shape sing-box sends): decoding it and counting it against the traffic
// cache, every connection known and moving bytes. At the default interval of one second, the
// time per frame is the share of one core the stream costs. The resident memory the stream adds
// (cache entries, pending totals, the parser's buffers) is reported as extra_rss_kib.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/database.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace {

constexpr int kConnections = 10000;
constexpr int kKeys = 2000;

// Resident set size in KiB (/proc/self/statm).
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A connections document like sing-box's, every connection with the given download count.
std::string snapshot(int64_t download) {
  std::string out = R"({"downloadTotal":0,"uploadTotal":0,"connections":[)";
  for (int i = 0; i < kConnections; ++i) {
    if (i > 0) out += ',';
    std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    out +=
        R"({"id":"5f0c6b2e-)" + std::to_string(100000 + i) +
        R"(-4a4f-9d3c-0123456789ab","metadata":{"network":"tcp","type":"vless","sourceIP":")" + ip +
        R"(","destinationIP":"93.184.216.34","sourcePort":"51234","destinationPort":"443",)"
        R"("host":"host)" +
        std::to_string(i % 500) + R"(.example.com","inboundUser":""},"upload":1000,"download":)" +
        std::to_string(download) +
        R"(,"start":"2025-03-01T10:00:00.123456789Z","chains":["direct"],"rule":"final"})";
  }
  out += "]}";
  return out;
}

void BM_StreamFrame(benchmark::State& state) {
  std::string dirTemplate =
      (std::filesystem::temp_directory_path() / "kerv-stream-bench-XXXXXX").string();
  std::string dir = mkdtemp(dirTemplate.data());
  auto db = kerv::openDatabase(dir + "/kerv.db");
  if (!db) {
    state.SkipWithError("database");
    return;
  }
  (void)(*db)->transaction([](kerv::DbConn& c) -> kerv::Result<> {
    for (int i = 0; i < kKeys; ++i) {
      std::string n = std::to_string(i);
      (void)c.exec("INSERT INTO users (uuid, router_name, router_id) VALUES (?, ?, ?)",
                   {"key-" + n, "router" + n, "rid-" + n});
    }
    return {};
  });
  kerv::Time now = kerv::timeNow();
  kerv::ConnectionTable table;
  for (int i = 0; i < kConnections; ++i) {
    std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    table.plant(std::to_string(100000 + i), {"router" + std::to_string(i % kKeys), ip, now});
  }
  const std::string frames[2] = {snapshot(1000), snapshot(2000)};
  state.counters["frame_bytes"] = static_cast<double>(frames[0].size());

  const long before = residentKiB();
  kerv::TrafficCache cache;
  kerv::StreamCounter counter(**db, table, cache);
  // The first frame attributes every connection; the measured ones find them all known.
  counter.apply(kerv::decodeClashConnections(frames[0]).value(), now);
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    auto doc = kerv::decodeClashConnections(frames[round % 2]);
    if (!doc) {
      state.SkipWithError("decode");
      break;
    }
    counter.apply(*doc, now);
  }
  state.counters["extra_rss_kib"] = static_cast<double>(residentKiB() - before);
  state.counters["pending_rows"] = static_cast<double>(counter.pendingRows());
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StreamFrame)->Unit(benchmark::kMillisecond)->Iterations(50);

// The decoding alone.
void BM_StreamFrameDecodeOnly(benchmark::State& state) {
  const std::string frame = snapshot(1000);
  for (auto _ : state) {
    auto doc = kerv::decodeClashConnections(frame);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_StreamFrameDecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
