// System metrics: sampling, roll-ups, retention and history.
#pragma once

#include <string>

#include "support/error.h"

namespace kerv {

// Starts the metrics collector (10 s, 5 min, 1 h, 1 h, 24 h tickers) in the background.
void startMetricsCollector();

}  // namespace kerv
