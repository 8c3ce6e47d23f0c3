// One regeneration without the network work: build the document from 10,000 keys and 100,000
// routing-list entries, serialise it, and compare it with the file in place (the common
// "unchanged" outcome). Peak RSS of the whole process is reported as a counter (MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "singbox/singbox.h"
#include "support/files.h"
#include "support/log.h"

namespace {

using namespace kerv;

constexpr int kKeys = 10000;
constexpr int kDomains = 60000;
constexpr int kRanges = 40000;

std::vector<VlessUser> makeUsers() {
  std::vector<VlessUser> users;
  users.reserve(kKeys);
  char uuid[40];
  for (int i = 0; i < kKeys; ++i) {
    std::snprintf(uuid, sizeof uuid, "%08x-%04x-4%03x-8%03x-%012x", i * 2654435761u, i & 0xffff,
                  i & 0xfff, (i * 7) & 0xfff, i * 40503u);
    users.push_back(VlessUser{uuid, "router-" + std::to_string(i), std::string(kUserFlow)});
  }
  return users;
}

DomainsAndRanges makeLists() {
  DomainsAndRanges l;
  l.Domains.reserve(kDomains);
  l.Ranges.reserve(kRanges);
  for (int i = 0; i < kDomains; ++i)
    l.Domains.push_back("host" + std::to_string(i) + ".example.ru");
  for (int i = 0; i < kRanges; ++i) {
    l.Ranges.push_back(std::to_string(10 + i % 200) + "." + std::to_string((i / 200) % 256) + "." +
                       std::to_string(i % 256) + ".0/24");
  }
  return l;
}

SingBoxSection settings() {
  SingBoxSection s;
  s.ServerPort = 443;
  s.ServerName = "cdn.example.net";
  s.RealityPrivateKey = "uK3bS5zP0e6oHzrn7iGQh2Nw4dYFJ0hNfN2sN0J1aE8";
  s.RealityShortID = "0123456789abcdef";
  s.MaxBlocked = true;
  return s;
}

// The lists of one iteration, made outside the timed region and moved into the document (as the
// fetched lists are in a real regeneration).
struct Inputs {
  std::vector<VlessUser> users;
  DomainsAndRanges lists;
};

void BM_RegenerateWithoutNetwork(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY);
  setLogFd(devNull);
  auto dir = std::filesystem::temp_directory_path() / ("kerv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "config.json").string();

  Inputs in;
  SingBoxHooks hooks;
  hooks.DetectStrategy = [] { return std::string("prefer_ipv4"); };
  hooks.LoadBlacklist = [] { return std::vector<std::string>{}; };
  hooks.LoadMaxBlockLists = [&in] { return std::move(in.lists); };
  hooks.LoadAILists = [] { return std::vector<std::string>{}; };
  hooks.LoadTransparentLists = [] { return DomainsAndRanges{}; };

  // The file in place holds the same document.
  {
    in = Inputs{makeUsers(), makeLists()};
    auto doc = buildSingBoxConfig(settings(), std::move(in.users), hooks);
    auto text = serializeSingBoxConfig(doc);
    (void)writeFileAtomic(path, *text);
    state.counters["doc_MB"] = static_cast<double>(text->size()) / (1 << 20);
  }

  bool same = true;
  for (auto _ : state) {
    // Fresh inputs each time (no template copy kept alive, so the peak is the regeneration's own).
    state.PauseTiming();
    in = Inputs{makeUsers(), makeLists()};
    state.ResumeTiming();
    auto doc = buildSingBoxConfig(settings(), std::move(in.users), hooks);
    auto text = serializeSingBoxConfig(doc);
    same = same && fileHoldsExactly(path, *text);
    benchmark::DoNotOptimize(text);
  }
  if (!same) state.SkipWithError("document differed from the file");

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_RSS_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::filesystem::remove_all(dir);
  setLogFd(-1);
  ::close(devNull);
}
BENCHMARK(BM_RegenerateWithoutNetwork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
