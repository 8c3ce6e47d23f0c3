// The traffic poller and the traffic roll-up.
#pragma once

#include <string>

#include "support/error.h"

namespace kerv {

// Starts the 120 s traffic poller in the background.
void startStatsCollector();

}  // namespace kerv
