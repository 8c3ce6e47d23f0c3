// Log ingestion: decode one stream line and apply it to the connection table, locking included.
// The lines follow a proxied connection's life as sing-box logs it (client address, user name,
// outbound, end) with a line without a connection id in between; the table holds a few thousand
// live connections throughout.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tracking/logstream.h"

namespace {

std::vector<std::string> makeLines(int connections) {
  std::vector<std::string> lines;
  for (int i = 0; i < connections; ++i) {
    std::string id = std::to_string(3193049213LL + i * 7919LL);
    std::string addr = "203.0." + std::to_string(i % 250) + "." + std::to_string(i % 200 + 1);
    std::string user = "router" + std::to_string(i % 500);
    auto entry = [](const std::string& payload) {
      return R"({"type":"info","payload":")" + payload + R"("})";
    };
    lines.push_back(entry("[" + id + " 0ms] inbound/vless[vless-main]: inbound connection from " +
                          addr + ":51234"));
    lines.push_back(entry("[" + id + " 3ms] inbound/vless[vless-main]: [" + user +
                          "] inbound connection to example.com:443"));
    lines.push_back(entry("[" + id +
                          " 4ms] outbound/direct[direct]: outbound connection to "
                          "93.184.216.34:443"));
    lines.push_back(entry("router: match[2] => route(direct)"));
    // The end comes a few connections later, so a few thousand stay live.
    if (i >= 4000) {
      std::string old = std::to_string(3193049213LL + (i - 4000) * 7919LL);
      lines.push_back(entry("[" + old + " 12.3s] inbound/vless[vless-main]: [" + user +
                            "] process connection from " + addr + ":51234: EOF"));
    }
  }
  return lines;
}

void BM_LogLineIngest(benchmark::State& state) {
  static const std::vector<std::string> lines = makeLines(20000);
  kerv::ConnectionTable table;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kerv::processLogLine(table, lines[i]));
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineIngest);

// The two halves apart, to show where the time goes.
void BM_LogLineDecodeOnly(benchmark::State& state) {
  static const std::vector<std::string> lines = makeLines(20000);
  size_t i = 0;
  std::string_view type, payload;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kerv::decodeLogLine(lines[i], &type, &payload));
    if (++i == lines.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineDecodeOnly);

void BM_LogPayloadApplyOnly(benchmark::State& state) {
  static const std::vector<std::string> payloads = [] {
    std::vector<std::string> out;
    std::string_view type, payload;
    for (const auto& l : makeLines(20000)) {
      kerv::decodeLogLine(l, &type, &payload);
      out.emplace_back(payload);
    }
    return out;
  }();
  kerv::ConnectionTable table;
  size_t i = 0;
  for (auto _ : state) {
    table.applyLogEntry(payloads[i]);
    if (++i == payloads.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPayloadApplyOnly);

}  // namespace

BENCHMARK_MAIN();
