// The traffic roll-up and retention, run by the traffic poller's worker every 10 minutes: the
// month reset, detail rows older than 7 days summed into traffic_monthly, the prunes, and the
// table of the busiest destinations.
//
// The month reset is detected by a marker file (markerPrefix + "YYYY-MM") and, since /tmp may be
// emptied at any time, also by the month of the last reset kept in the table traffic_reset (one
// row, created here): a missing marker clears traffic only when the database does not show this
// month as already reset.
#pragma once

#include <string>

#include "store/database.h"
#include "support/constants.h"
#include "support/timefmt.h"

namespace kerv {

// The month text "YYYY-MM" of an instant in the local zone.
std::string monthText(const Time& t);

// One roll-up run at the given instant (its local month decides the reset). The reset and the
// roll-up are one transaction each; a failed one changes nothing, is logged ("Failed to reset
// traffic for new month YYYY-MM: %v", "Failed to roll up traffic: %v") and is tried again by the
// next run (the marker is written only after a reset committed). Otherwise the only log line is
// "Traffic reset for new month: YYYY-MM"; domain_stats failures are ignored.
void aggregateStats(Db& db, const std::string& markerPrefix, const Time& now);

// Refreshes domain_stats (created when absent) with the 100 busiest domains of the last 7 days.
void updateDomainStats(Db& db);

}  // namespace kerv
