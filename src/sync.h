// Panel synchronisation: the panel protocol, the sync worker and the configuration from the panel.
#pragma once

#include <string>

#include "support/error.h"

namespace kerv {

// Pulls the settings, then runs one full sync after 1 s and a cycle every 300 s, in the background.
void startSyncWorker();
// Registers, pulls the key list into the database and regenerates.
Result<> performFullSync();

}  // namespace kerv
