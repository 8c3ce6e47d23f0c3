// The agent's long-lived objects, made once by the app in the order they depend on each other and
// handed to the workers and the HTTP server by reference. Nothing else in the process holds them,
// so a test builds just the pieces it needs.
#pragma once

#include <memory>
#include <utility>

#include "api/api.h"
#include "api/router.h"
#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/config.h"
#include "store/database.h"
#include "support/liveness.h"
#include "support/runtime.h"
#include "sync/sync.h"
#include "tracking/logstream.h"
#include "tracking/stats.h"

namespace kerv {

struct Agent {
  // runtime (the system's in the app, a manual one in the simulator) must outlive the agent.
  Agent(Config config, std::unique_ptr<Db> store, Runtime& runtime)
      : System(runtime),
        Configuration(std::move(config)),
        Store(std::move(store)),
        Blocks(*Store),
        Regen(*Store, Configuration, System),
        Sync(Configuration, Regen, Blocks),
        KeyList(*Store),
        Routes(agentRoutes()),
        Api{Routes, Configuration, *Store,      Blocks,  Regen,
            Sync,   KeyList,       Connections, Traffic, System} {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Time, sleeping, thread starts and child programs for everything below.
  Runtime& System;
  // The configuration in force: the database's path comes from it. Written after start only
  // by the panel's settings pull; read by the regeneration, the panel requests and the handlers.
  ConfigStore Configuration;
  std::unique_ptr<Db> Store;    // the database; closed at shutdown, freed with the agent
  BlockedKeys Blocks;           // the IP enforcer's blocks
  Regenerator Regen;            // the one road to sing-box
  PanelSync Sync;               // the panel synchronisation (worker and background full syncs)
  ConnectionTable Connections;  // written by the log stream workers, read by the rest
  TrafficCache Traffic;         // written by the traffic poller, read by metrics and the API
  KeyListPass KeyList;          // the key list's shared pass
  const ApiRouter Routes;       // the API's route table
  ApiContext Api;               // what the API's handlers see
  // The ticking workers' reports, which the watchdog reads, stamped on the agent's clock.
  Liveness WorkerLiveness{[this] { return System.steadyNow(); }};
};

}  // namespace kerv
