// Block entries planted in the blocked-keys table for a test that checks which keys a revocation
// drops from it (the keys handed to forgetBlockedKeys that were blocked). The table is emptied
// again when the object goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/blocked_keys.h"

namespace kerv::testing {

class SeededBlocks {
 public:
  SeededBlocks() = default;
  SeededBlocks(const SeededBlocks&) = delete;
  SeededBlocks& operator=(const SeededBlocks&) = delete;
  ~SeededBlocks() {
    std::unique_lock lock(blockedKeysLock);
    blockedKeys.clear();
  }

  // Gives each key a block entry (whether or not the key exists yet).
  void block(const std::vector<std::string>& uuids) {
    std::unique_lock lock(blockedKeysLock);
    for (const auto& uuid : uuids) {
      auto e = std::make_unique<BlockedKey>();
      e->UUID = uuid;
      blockedKeys[uuid] = std::move(e);
      seeded_.push_back(uuid);
    }
  }

  // The seeded keys whose entries are gone, in the order they were seeded.
  std::vector<std::string> forgotten() const {
    std::vector<std::string> out;
    for (const auto& uuid : seeded_) {
      if (!isKeyBlocked(uuid)) out.push_back(uuid);
    }
    return out;
  }

 private:
  std::vector<std::string> seeded_;
};

}  // namespace kerv::testing
