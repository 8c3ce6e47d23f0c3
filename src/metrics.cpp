// Placeholder until this area is built.
#include "metrics.h"

namespace kerv {

void startMetricsCollector() {}

}  // namespace kerv
