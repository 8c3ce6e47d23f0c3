// Small fixtures shared by the sync area's tests (and the layers above): one agent's key-side
// objects over a database of the test's own.
#pragma once

#include <memory>
#include <string>

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/config.h"
#include "store/database.h"
#include "store/test_support.h"
#include "sync/sync.h"

namespace kerv::testing_support {

// The configuration, the store, its blocked keys, the regeneration and the panel sync, built as the
// app builds them.
struct SyncWorld {
  explicit SyncWorld(const std::string& dbPath)
      : db(openTestDatabase(dbPath)),
        blocks(*db),
        regen(*db, config, runtime),
        sync(config, regen, blocks) {}

  RealRuntime runtime;  // the fake tools run as real programs
  ConfigStore config;
  std::unique_ptr<Db> db;
  BlockedKeys blocks;
  Regenerator regen;
  PanelSync sync;
};

}  // namespace kerv::testing_support
