// Speed of the JSON writer on the agent's largest outputs: routing lists of 100,000 domains in an
// indented array, and a sing-box-sized document (10,000 users plus the same list) in one pass.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "support/json_write.h"

namespace {

std::vector<std::string> makeDomains(size_t n) {
  std::vector<std::string> domains;
  domains.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    domains.push_back("host-" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com");
  }
  return domains;
}

void BM_IndentedDomainArray(benchmark::State& state) {
  const auto domains = makeDomains(100000);
  size_t bytes = 0;
  for (auto _ : state) {
    kerv::JsonWriter w(true);
    w.reserve(4 << 20);
    w.beginObject();
    w.member("domain_suffix", domains);
    w.endObject();
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_IndentedDomainArray)->Unit(benchmark::kMillisecond);

void BM_IndentedServerDocument(benchmark::State& state) {
  const auto domains = makeDomains(100000);
  std::vector<std::string> uuids, names;
  for (int i = 0; i < 10000; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08x-1234-4abc-8def-%012x", i, i * 7919);
    uuids.emplace_back(uuid);
    names.push_back("router-" + std::to_string(i));
  }
  for (auto _ : state) {
    kerv::JsonWriter w(true);
    w.reserve(8 << 20);
    w.beginObject();
    w.key("inbounds");
    w.beginArray();
    w.beginObject();
    w.member("type", "vless");
    w.member("listen", "::");
    w.member("listen_port", 443);
    w.key("users");
    w.beginArray();
    for (size_t i = 0; i < uuids.size(); ++i) {
      w.beginObject();
      w.member("uuid", uuids[i]);
      w.member("name", names[i]);
      w.member("flow", "xtls-rprx-vision");
      w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endArray();
    w.key("route");
    w.beginObject();
    w.key("rules");
    w.beginArray();
    w.beginObject();
    w.member("domain_suffix", domains);
    w.member("outbound", "warp");
    w.endObject();
    w.endArray();
    w.member("final", "direct");
    w.endObject();
    w.endObject();
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(BM_IndentedServerDocument)->Unit(benchmark::kMillisecond);

void BM_EscapeHeavyStrings(benchmark::State& state) {
  std::vector<std::string> texts(10000, "Привет <b>&amp;</b>\t\"quoted\" \xff tail");
  for (auto _ : state) {
    std::string out;
    out.reserve(1 << 20);
    for (const auto& t : texts) kerv::appendJsonString(out, t);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EscapeHeavyStrings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
