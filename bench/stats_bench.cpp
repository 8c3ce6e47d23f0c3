// One traffic poll: 10,000 open connections attributed through a connection table of 10,000
// entries, every connection moving bytes (10,000 traffic rows), on a real database file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/database.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace {

constexpr int kConnections = 10000;
// Five connections fall to each key: 7, 2007, 4007, 6007 and 8007 all belong to router7.
constexpr int kKeys = 2000;

void BM_TrafficPoll(benchmark::State& state) {
  std::string dirTemplate =
      (std::filesystem::temp_directory_path() / "kerv-stats-bench-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so the template has to be a modifiable string.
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
      (void)c.exec("INSERT INTO routers (id, name) VALUES (?, ?)", {"rid-" + n, "router" + n});
    }
    return {};
  });
  kerv::ClashConnections doc;
  // One timestamp serves the table entries and every poll, so nothing ages between rounds.
  kerv::Time now = kerv::timeNow();
  kerv::ConnectionTable table;
  kerv::TrafficCache cache;
  for (int i = 0; i < kConnections; ++i) {
    // Connection 300 gets 10.0.1.44. The address is what the table entry and the polled connection
    // have in common; their ids differ.
    std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
    table.plant(std::to_string(100000 + i), {"router" + std::to_string(i % kKeys), ip, now});
    kerv::ClashConnection c;
    c.ID = "conn-" + std::to_string(i);
    c.Metadata.SourceIP = ip;
    c.Metadata.Host = "host" + std::to_string(i % 500) + ".example.com";
    doc.Connections.push_back(std::move(c));
  }
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    // The totals are cumulative, so they must grow for bytes to move: 1000, then 2000, a gain of
    // 1000 per connection each round. The cache lives across rounds for the same reason.
    for (auto& c : doc.Connections) c.Download = round * 1000;
    kerv::applyClashConnections(**db, table, cache, doc, now);
  }
  state.counters["rows_per_poll"] = kConnections;
  // The database is closed before its directory is removed.
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrafficPoll)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
