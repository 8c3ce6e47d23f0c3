// Placeholder until this area is built.
#include "sync.h"

namespace kerv {

void startSyncWorker() {}
Result<> performFullSync() { return {}; }

}  // namespace kerv
