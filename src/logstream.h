// The log stream reader and the connection table.
#pragma once

#include <string>

#include "support/error.h"

namespace kerv {

// Logs its start line, starts the stream reader and clean-up workers, returns at once.
void startLogStreamReader();

}  // namespace kerv
