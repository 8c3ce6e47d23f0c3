// Placeholder until this area is built.
#include "enforcer.h"

namespace kerv {

void startIPEnforcer() {}

}  // namespace kerv
