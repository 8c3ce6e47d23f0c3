// Key changes that end in a regeneration of sing-box's configuration: creating, deactivating and
// expiring keys.
#pragma once

#include <string>

#include "singbox/singbox.h"
#include "store/blocked_keys.h"
#include "store/keys.h"
#include "support/error.h"

namespace kerv {

// Each writes to regen's store and then regenerates through it; a deleted key also loses its
// block entry. createUser and deleteUser store the key change and its panel event in one
// transaction: when the change fails, neither is stored, nothing is regenerated and the
// database's error is returned; when only the event cannot be queued, the change is stored and
// regenerated without it (a failure to queue is silent).
Result<> createUser(Regenerator& regen, const User& user);
Result<> deleteUser(Regenerator& regen, BlockedKeys& blocks, const std::string& uuid);
Result<> checkExpiredKeys(Regenerator& regen);

}  // namespace kerv
