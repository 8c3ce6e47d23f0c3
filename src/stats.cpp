// Placeholder until this area is built.
#include "stats.h"

namespace kerv {

void startStatsCollector() {}

}  // namespace kerv
