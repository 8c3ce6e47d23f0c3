// Block entries planted in a blocked-keys table for a test that checks which keys a revocation
// drops from it (the keys handed to forgetBlockedKeys that were blocked).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/blocked_keys.h"

namespace kerv::testing {

class SeededBlocks {
 public:
  explicit SeededBlocks(BlockedKeys& table) : table_(table) {}
  SeededBlocks(const SeededBlocks&) = delete;
  SeededBlocks& operator=(const SeededBlocks&) = delete;

  // Gives each key a block entry (whether or not the key exists yet).
  void block(const std::vector<std::string>& uuids) {
    for (const auto& uuid : uuids) {
      auto e = std::make_unique<BlockedKey>();
      e->UUID = uuid;
      table_.plant(std::move(e));
      seeded_.push_back(uuid);
    }
  }

  // The seeded keys whose entries are gone, in the order they were seeded.
  std::vector<std::string> forgotten() const {
    std::vector<std::string> out;
    for (const auto& uuid : seeded_) {
      if (!table_.isKeyBlocked(uuid)) out.push_back(uuid);
    }
    return out;
  }

 private:
  BlockedKeys& table_;
  std::vector<std::string> seeded_;
};

}  // namespace kerv::testing
