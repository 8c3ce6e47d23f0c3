// Key changes that end in a regeneration of sing-box's configuration: creating, deactivating and
// expiring keys.
#pragma once

#include <string>

#include "store/keys.h"
#include "support/error.h"

namespace kerv {

Result<> createUser(const User& user);
Result<> deleteUser(const std::string& uuid);
Result<> checkExpiredKeys();

}  // namespace kerv
