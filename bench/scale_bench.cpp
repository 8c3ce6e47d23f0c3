// The stages of a full sync of a large node, each alone, for 10,000 and 100,000 keys: decoding the
// panel's key list, replacing the stored keys, regenerating sing-box's file (unchanged, and
// written), and writing the key list answer. Each reports, beside its time, the most memory the
// stage held at once: heap_peak_MB counts every operator new of the stage (simdjson's buffers, the
// records, the texts) above what was held when it began, sqlite_peak_MB SQLite's own allocations
// (page cache, statements) at their highest during the stage. The inputs are made outside the
// timed region and are not counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "singbox/singbox.h"
#include "store/database.h"
#include "store/keys.h"
#include "support/files.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/runtime.h"
#include "sync/panel.h"

namespace {

std::atomic<size_t> heapNow{0};
std::atomic<size_t> heapPeak{0};

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  size_t now = heapNow.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  heapNow.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace {

using namespace kerv;

constexpr double kMB = 1 << 20;

// The most memory held at once between begin() and the report, over every iteration.
struct StagePeak {
  size_t heap = 0;
  int64_t sqlite = 0;
  size_t base = 0;

  void begin() {
    base = heapNow.load();
    heapPeak.store(base);
    sqlite3_memory_highwater(1);
  }
  void end() {
    heap = std::max(heap, heapPeak.load() - base);
    sqlite = std::max<int64_t>(sqlite, sqlite3_memory_highwater(0));
  }
  void report(benchmark::State& state) const {
    state.counters["heap_peak_MB"] = static_cast<double>(heap) / kMB;
    state.counters["sqlite_peak_MB"] = static_cast<double>(sqlite) / kMB;
  }
};

// The panel's answer for n keys, with every member filled as a panel fills it.
std::string keyListAnswer(int n) {
  std::string body = "{\"users\":[";
  char record[512];
  for (int i = 0; i < n; ++i) {
    int len = std::snprintf(
        record, sizeof record,
        "%s{\"uuid\":\"%08x-1111-4222-8333-%012x\",\"router_name\":\"router%d\","
        "\"created_at\":\"2026-01-02T03:04:05Z\",\"expires_at\":\"2099-01-01T00:00:00Z\","
        "\"is_active\":true,\"router_id\":\"r%d\",\"email\":\"user%d@example.com\",\"max_ips\":3}",
        i == 0 ? "" : ",", i, i, i, i, i);
    body.append(record, static_cast<size_t>(len));
  }
  body += "]}";
  return body;
}

// A fresh database in a temporary directory, removed with the fixture.
struct Store {
  std::filesystem::path dir;
  std::unique_ptr<Db> db;

  explicit Store(const char* name) {
    dir = std::filesystem::temp_directory_path() /
          ("kerv-scale-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = openDatabase((dir / "kerv.db").string());
    if (!opened) std::abort();
    db = std::move(*opened);
  }
  ~Store() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

std::vector<User> decodedKeys(int n) {
  auto users = decodeUsersAnswer(keyListAnswer(n));
  if (!users) std::abort();
  return std::move(*users);
}

void BM_DecodeKeyList(benchmark::State& state) {
  const std::string body = keyListAnswer(static_cast<int>(state.range(0)));
  StagePeak peak;
  for (auto _ : state) {
    peak.begin();
    auto users = decodeUsersAnswer(body);
    peak.end();
    if (!users || users->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("the key list did not decode");
      break;
    }
    state.PauseTiming();
    users = {};  // freed outside the timed region
    state.ResumeTiming();
  }
  peak.report(state);
  state.counters["answer_MB"] = static_cast<double>(body.size()) / kMB;
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}
BENCHMARK(BM_DecodeKeyList)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same list stored again (the common full sync: every row replaced by itself).
void BM_ReplaceKeys(benchmark::State& state) {
  Store store("replace");
  const auto users = decodedKeys(static_cast<int>(state.range(0)));
  if (!replaceUsers(*store.db, users, UserRecordForm::Full)) std::abort();
  StagePeak peak;
  for (auto _ : state) {
    peak.begin();
    auto revoked = replaceUsers(*store.db, users, UserRecordForm::Full);
    peak.end();
    if (!revoked || !revoked->empty()) {
      state.SkipWithError("the replace failed");
      break;
    }
  }
  peak.report(state);
}
BENCHMARK(BM_ReplaceKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A regeneration of the stored keys with a check and reload that succeed at once (/bin/true).
// Arg 1: the file in place holds the same document (unchanged); 0: it differs in its last byte, so
// the file is compared, backed up, written, checked and reloaded.
void BM_RegenerateKeys(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY);
  setLogFd(devNull);
  Store store("regen");
  if (!replaceUsers(*store.db, decodedKeys(static_cast<int>(state.range(0))),
                    UserRecordForm::Full)) {
    std::abort();
  }
  Config c;
  c.SingBox.ConfigPath = (store.dir / "config.json").string();
  c.SingBox.BinaryPath = "/bin/true";
  c.SingBox.ServerPort = 443;
  c.SingBox.ServerName = "cdn.example.net";
  c.SingBox.RealityPrivateKey = "uK3bS5zP0e6oHzrn7iGQh2Nw4dYFJ0hNfN2sN0J1aE8";
  c.SingBox.RealityShortID = "0123456789abcdef";
  ConfigStore config(c);
  RealRuntime runtime;
  SingBoxHooks hooks;
  hooks.DetectStrategy = [] { return std::string("prefer_ipv4"); };
  hooks.LoadBlacklist = [] { return std::vector<std::string>{}; };
  hooks.LoadMaxBlockLists = [] { return DomainsAndRanges{}; };
  hooks.LoadAILists = [] { return std::vector<std::string>{}; };
  hooks.LoadTransparentLists = [] { return DomainsAndRanges{}; };
  hooks.Systemctl = "/bin/true";
  Regenerator regen(*store.db, config, runtime, hooks);
  if (!regen.regenerate()) std::abort();
  auto text = readFile(c.SingBox.ConfigPath);
  if (!text) std::abort();
  std::string altered = *text;
  altered.back() = ' ';
  const bool unchanged = state.range(1) == 1;

  StagePeak peak;
  for (auto _ : state) {
    if (!unchanged) {
      state.PauseTiming();
      if (!writeFileAtomic(c.SingBox.ConfigPath, altered)) std::abort();
      state.ResumeTiming();
    }
    peak.begin();
    auto r = regen.regenerate();
    peak.end();
    if (!r) {
      state.SkipWithError("the regeneration failed");
      break;
    }
  }
  peak.report(state);
  state.counters["file_MB"] = static_cast<double>(text->size()) / kMB;
  setLogFd(-1);
  ::close(devNull);
}
BENCHMARK(BM_RegenerateKeys)
    ->ArgsProduct({{10000, 100000}, {1, 0}})
    ->ArgNames({"keys", "unchanged"})
    ->Unit(benchmark::kMillisecond);

// The key list answer's body as GET /api/users writes it: the rows read one by one into a reused
// record and written into one buffer sized from the row count.
void BM_KeyListAnswer(benchmark::State& state) {
  Store store("list");
  if (!replaceUsers(*store.db, decodedKeys(static_cast<int>(state.range(0))),
                    UserRecordForm::Full)) {
    std::abort();
  }
  StagePeak peak;
  size_t bytes = 0;
  for (auto _ : state) {
    peak.begin();
    auto rows = countAllUsers(*store.db);
    JsonWriter list;
    list.reserve(static_cast<size_t>(rows.value_or(0)) * 256 + 64);
    list.beginArray();
    auto read = forEachActiveUser(*store.db, [&](const User& u) { writeUserJson(list, u); });
    list.endArray();
    std::string body = list.take();
    peak.end();
    if (!read) {
      state.SkipWithError("the keys could not be read");
      break;
    }
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  peak.report(state);
  state.counters["answer_MB"] = static_cast<double>(bytes) / kMB;
}
BENCHMARK(BM_KeyListAnswer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
