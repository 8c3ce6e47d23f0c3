// Small fixtures shared by the API's tests: the handlers' context over objects made for one test.
#pragma once

#include <string>

#include "api/api.h"
#include "api/router.h"
#include "singbox/test_support.h"
#include "sync/test_support.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace kerv::testing_support {

// A regeneration fixture (fake tools, fixed lists) with a panel sync and the handlers' context.
struct ApiFixture : RegenFixture {
  PanelSync sync{config, regen, blocks};
  KeyListPass keyList{*db};
  ConnectionTable connections;
  TrafficCache traffic;
  ApiRouter routes = agentRoutes();  // tests may add routes of their own before serving
  ApiContext api{routes, config, *db, blocks, regen, sync, keyList, connections, traffic, runtime};
};

// One agent's objects over the database at dbPath and the handlers' context over them.
struct TestAgent : SyncWorld {
  explicit TestAgent(const std::string& dbPath) : SyncWorld(dbPath) {}
  KeyListPass keyList{*db};
  ConnectionTable connections;
  TrafficCache traffic;
  ApiRouter routes = agentRoutes();  // tests may add routes of their own before serving
  ApiContext api{routes, config, *db, blocks, regen, sync, keyList, connections, traffic, runtime};
};

// A context for tests that serve requests but keep no records: its database is an empty private
// one, opened only if a handler reads it.
struct OfflineAgent {
  RealRuntime runtime;
  ConfigStore config;
  Db db{":memory:"};
  BlockedKeys blocks{db};
  Regenerator regen{db, config, runtime};
  PanelSync sync{config, regen, blocks};
  KeyListPass keyList{db};
  ConnectionTable connections;
  TrafficCache traffic;
  ApiRouter routes = agentRoutes();
  ApiContext api{routes, config, db, blocks, regen, sync, keyList, connections, traffic, runtime};
};

}  // namespace kerv::testing_support
