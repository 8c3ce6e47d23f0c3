// The Clash API's connections document: any text decodes or fails without harm.
#include "fuzz_support.h"
#include "tracking/stats.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = decodeClashConnections(fuzz::asText(data, size));
  if (!doc) FUZZ_CHECK(!doc.error().message.empty());
  return 0;
}
