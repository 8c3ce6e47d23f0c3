// The request bodies of every POST and PUT route, run through the whole pipeline (routing,
// whitelist, handler) from a whitelisted peer against a temporary database. sing-box's checker and
// systemctl are /bin/true and the routing lists are fixed, so no network or service is touched.
// The database is emptied after each input so that every input runs from the same state.
//
// Input: the first byte picks the route; the rest is the body. For the last choice the rest is a
// request target instead ("/api/..."), sent as POST with an empty body, which exercises the path
// and query decoding. /api/sync and /api/sync/trigger are left out: they read no body and only
// start a background sync against the panel.
#include <filesystem>
#include <memory>

#include "api/api.h"
#include "api/router.h"
#include "fuzz_support.h"
#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/database.h"
#include "sync/sync.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

using namespace kerv;

namespace {

struct Route {
  const char* Method;
  const char* Target;
};
constexpr Route kRoutes[] = {
    {"POST", "/api/users"},         {"PUT", "/api/users/batch"}, {"PUT", "/api/routers/r1"},
    {"POST", "/api/config/reload"}, {"POST", "/api/stats/push"}, {"POST", "/api/unblock-key"},
};
constexpr size_t kChoices = std::size(kRoutes) + 1;

constexpr const char* kPeer = "127.0.0.1";

std::filesystem::path workDir;

void removeWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(workDir, ec);
}

// What the handlers work with; made once for the fuzzing run.
struct Harness {
  Harness(Config config, std::unique_ptr<Db> store, SingBoxHooks hooks)
      : Configuration(std::move(config)),
        Store(std::move(store)),
        Blocks(*Store),
        Regen(*Store, Configuration, System, std::move(hooks)),
        Sync(Configuration, Regen, Blocks),
        Routes(agentRoutes()),
        Api{Routes, Configuration, *Store,      Blocks,  Regen,
            Sync,   KeyList,       Connections, Traffic, System} {}
  RealRuntime System;
  ConfigStore Configuration;
  std::unique_ptr<Db> Store;
  BlockedKeys Blocks;
  Regenerator Regen;
  PanelSync Sync;
  KeyListPass KeyList{*Store};
  ConnectionTable Connections;
  TrafficCache Traffic;
  const ApiRouter Routes;
  ApiContext Api;
};

Harness* setUp() {
  fuzz::silenceLog();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kerv-fuzz-api-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  workDir = tmpl;
  std::atexit(removeWorkDir);

  Config c;
  c.Server.Port = "0";
  c.Server.WhitelistIPs = {kPeer};
  c.SingBox.ConfigPath = (workDir / "sing-box.json").string();
  c.SingBox.BinaryPath = "/bin/true";
  c.SingBox.ServerIP = "192.0.2.1";
  c.SingBox.ServerPort = 443;
  c.SingBox.RealityPrivateKey = "fuzz-private-key";
  c.SingBox.RealityShortID = "0123abcd";
  c.Vantor.URL = "http://127.0.0.1:1";  // refused at once, should anything call the panel
  c.Vantor.ServerID = "fuzz";
  c.Database.Path = (workDir / "agent.db").string();
  auto opened = openDatabase(c.Database.Path);
  if (!opened) std::abort();

  SingBoxHooks hooks;
  hooks.DetectStrategy = [] { return std::string("prefer_ipv4"); };
  hooks.LoadBlacklist = [] { return std::vector<std::string>{"blocked.example"}; };
  hooks.LoadMaxBlockLists = [] { return DomainsAndRanges{}; };
  hooks.LoadAILists = [] { return std::vector<std::string>{}; };
  hooks.LoadTransparentLists = [] { return DomainsAndRanges{}; };
  hooks.Systemctl = "/bin/true";
  return new Harness(std::move(c), std::move(*opened),
                     std::move(hooks));  // lives as long as the process
}

void resetDatabase(Db& db) {
  for (const char* table : {"users", "routers", "traffic", "traffic_monthly", "sync_queue"}) {
    auto ok = db.exec(std::string("DELETE FROM ") + table);
    if (!ok) {
      std::fprintf(stderr, "reset failed: %s\n", ok.error().message.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* const harness = setUp();
  if (size == 0) return 0;
  size_t choice = data[0] % kChoices;
  std::string rest(fuzz::asText(data + 1, size - 1));

  ApiResponse r;
  if (choice < std::size(kRoutes)) {
    r = serveApiRequest(harness->Api, kRoutes[choice].Method, kRoutes[choice].Target,
                        std::move(rest), kPeer);
  } else {
    r = serveApiRequest(harness->Api, "POST", rest, "", kPeer);
  }
  FUZZ_CHECK(r.Status >= 200 && r.Status < 600);
  // The failure catcher answers a stray exception with a bodiless 500; that would hide a fault, as
  // handlers are meant to answer every body themselves.
  FUZZ_CHECK(!(r.Status == 500 && r.ContentType.empty()));
  resetDatabase(*harness->Store);
  return 0;
}
