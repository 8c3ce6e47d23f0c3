// SQLite reads the time of day through its VFS (datetime('now'), CURRENT_TIMESTAMP): the store's
// expiry check and its default stamps use it, not the agent's runtime. The simulator installs this
// VFS as the default one, so that SQLite's "now" is the simulated wall clock; everything else goes
// to the VFS that was the default before.
#pragma once

#include <functional>

#include "support/timefmt.h"

namespace kerv::sim {

// Registers the clock VFS as SQLite's default, reading the time from clock (called from any thread
// that runs a statement). Once per process, before the first database is opened; clock must
// outlive every connection.
bool installClockVfs(std::function<Time()> clock);

}  // namespace kerv::sim
