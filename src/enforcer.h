// The IP enforcer and the blocked-keys table.
#pragma once

#include <string>

#include "support/error.h"

namespace kerv {

// Starts the 10 s enforcer in the background.
void startIPEnforcer();

}  // namespace kerv
