// One frame of the connections stream with 10,000 open connections (a snapshot recorded by the
// bench itself, in the shape sing-box sends): taking it into the session's frame buffer, decoding
// it and counting it against the traffic cache, every connection known and moving bytes. At the
// default interval of one second, the time per frame is the share of one core the stream costs.
// The resident memory it adds is reported as extra_rss_kib: cache_rss_kib of it is the traffic
// cache, which the poll keeps alike, and stream_rss_kib the stream's own (frame buffer, parser,
// pending rows and stamps). allocs_per_frame counts the heap allocations a frame makes (none is
// the aim once the buffers have grown). The flush that writes it all every 120 s is measured on
// its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "store/database.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"
#include "tracking/stream_frame.h"

// Every allocation through operator new in this process, counted.
std::atomic<uint64_t> gAllocations{0};

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC pairs the malloc inside the replaced operator new with this free and calls them mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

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

// Connection i's source address.
std::string sourceOf(int i) {
  return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

// A connections document like sing-box's, every connection with the given download count.
std::string snapshot(int64_t download) {
  std::string out = R"({"downloadTotal":0,"uploadTotal":0,"connections":[)";
  for (int i = 0; i < kConnections; ++i) {
    if (i > 0) out += ',';
    const std::string ip = sourceOf(i);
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

// A node with kKeys keys, each connection's source logged for its key's router, in a database
// of its own that goes away with it.
struct Node {
  std::string dir;
  std::unique_ptr<kerv::Db> db;
  kerv::ConnectionTable table;
  kerv::Time now = kerv::timeNow();

  Node() {
    std::string dirTemplate =
        (std::filesystem::temp_directory_path() / "kerv-stream-bench-XXXXXX").string();
    dir = mkdtemp(dirTemplate.data());
    auto opened = kerv::openDatabase(dir + "/kerv.db");
    if (!opened) return;
    db = std::move(*opened);
    (void)db->transaction([](kerv::DbConn& c) -> kerv::Result<> {
      for (int i = 0; i < kKeys; ++i) {
        std::string n = std::to_string(i);
        (void)c.exec("INSERT INTO users (uuid, router_name, router_id) VALUES (?, ?, ?)",
                     {"key-" + n, "router" + n, "rid-" + n});
      }
      return {};
    });
    for (int i = 0; i < kConnections; ++i) {
      table.plant(std::to_string(100000 + i),
                  {"router" + std::to_string(i % kKeys), sourceOf(i), now});
    }
  }
  ~Node() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  // Whether the database opened; the benchmark is skipped when not.
  bool ready(benchmark::State& state) const {
    if (!db) state.SkipWithError("database");
    return db != nullptr;
  }
};

void BM_StreamFrame(benchmark::State& state) {
  Node node;
  if (!node.ready(state)) return;
  const kerv::Time& now = node.now;
  const std::string frames[2] = {snapshot(1000), snapshot(2000)};
  state.counters["frame_bytes"] = static_cast<double>(frames[0].size());

  const long before = residentKiB();
  kerv::TrafficCache cache;
  kerv::StreamCounter counter(*node.db, node.table, cache);
  kerv::StreamFrameDecoder decoder;
  // What the session reads a frame into: one buffer with the parser's padding, reused.
  std::string frameBuffer;
  auto take = [&](const std::string& frame) {
    frameBuffer.reserve(frame.size() + kerv::kStreamFramePadding);
    frameBuffer.assign(frame);
    return decoder.decode(frameBuffer, frameBuffer.capacity());
  };
  // The cache holds every connection, as after a poll or a restart: both modes keep it.
  for (int i = 0; i < kConnections; ++i) {
    cache.plant("5f0c6b2e-" + std::to_string(100000 + i) + "-4a4f-9d3c-0123456789ab",
                {"key-" + std::to_string(i % kKeys), 2000, now});
  }
  const long cacheKiB = residentKiB() - before;
  // Both frames once before the measure: the pending rows and the buffers exist from here on.
  counter.apply(take(frames[0]).value(), now);
  counter.apply(take(frames[1]).value(), now);
  int64_t round = 0;
  const uint64_t allocationsBefore = gAllocations.load();
  for (auto _ : state) {
    ++round;
    auto connections = take(frames[round % 2]);
    if (!connections) {
      state.SkipWithError("decode");
      break;
    }
    counter.apply(*connections, now);
  }
  state.counters["allocs_per_frame"] =
      static_cast<double>(gAllocations.load() - allocationsBefore) / static_cast<double>(round);
  const long extra = residentKiB() - before;
  state.counters["extra_rss_kib"] = static_cast<double>(extra);
  state.counters["cache_rss_kib"] = static_cast<double>(cacheKiB);
  state.counters["stream_rss_kib"] = static_cast<double>(extra - cacheKiB);
  state.counters["pending_rows"] = static_cast<double>(counter.pendingRows());
}
BENCHMARK(BM_StreamFrame)->Unit(benchmark::kMillisecond)->Iterations(50);

// The decoding alone, the frame padded where it lies.
void BM_StreamFrameDecodeOnly(benchmark::State& state) {
  std::string frame = snapshot(1000);
  const size_t size = frame.size();
  frame.reserve(size + kerv::kStreamFramePadding);
  const long before = residentKiB();
  kerv::StreamFrameDecoder decoder;
  for (auto _ : state) {
    auto connections = decoder.decode(std::string_view(frame.data(), size), frame.capacity());
    if (!connections || connections->size() != kConnections) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(connections);
  }
  // The parser's buffers and the list of views, the frame itself not included.
  state.counters["decoder_rss_kib"] = static_cast<double>(residentKiB() - before);
}
BENCHMARK(BM_StreamFrameDecodeOnly)->Unit(benchmark::kMillisecond)->Iterations(50);

// The flush of 120 s of frames: 10,000 connection totals, the rows of 2,000 keys and their router
// stamps, in one transaction. Each round counts one frame first (not timed).
void BM_StreamFlush(benchmark::State& state) {
  Node node;
  if (!node.ready(state)) return;
  const kerv::Time& now = node.now;
  kerv::TrafficCache cache;
  kerv::StreamCounter counter(*node.db, node.table, cache);
  const kerv::ClashConnections frames[2] = {kerv::decodeClashConnections(snapshot(1000)).value(),
                                            kerv::decodeClashConnections(snapshot(2000)).value()};
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    counter.apply(frames[++round % 2], now);
    state.ResumeTiming();
    if (!counter.flush(now)) {
      state.SkipWithError("flush");
      break;
    }
  }
}
BENCHMARK(BM_StreamFlush)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
