// Placeholder until this area is built.
#include "logstream.h"

namespace kerv {

void startLogStreamReader() {}

}  // namespace kerv
