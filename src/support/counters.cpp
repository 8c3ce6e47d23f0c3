// The process's one set of counters (counters.h).
#include "support/counters.h"

namespace kerv {

Counters& counters() {
  static Counters instance;
  return instance;
}

}  // namespace kerv
