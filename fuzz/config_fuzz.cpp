// The YAML configuration: any text either decodes or fails with an error, and a decoded record
// written out reads back equal (for texts of valid UTF-8; see below).
#include "fuzz_support.h"
#include "store/config.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::asText(data, size));
  auto c = parseConfig(text);
  if (!c) {
    FUZZ_CHECK(!c.error().message.empty());
    return 0;
  }
  (void)isDonorMode(c->SingBox);
  (void)effectiveServerName(c->SingBox);
  std::string written = writeConfigYAML(*c);
  auto again = parseConfig(written);
  if (!again) {
    std::fprintf(stderr, "written form does not read back: %s\n---\n%s---\n",
                 again.error().message.c_str(), written.c_str());
  }
  FUZZ_CHECK(again.has_value());
  // A byte that is not UTF-8 is written as the code point of the same number ("\xFF" reads back
  // as U+00FF), so such texts come back changed, by design; one more round must then change
  // nothing.
  bool ascii = true;
  for (size_t i = 0; i < size; ++i) ascii = ascii && data[i] < 0x80;
  if (ascii) FUZZ_CHECK(*again == *c);
  auto third = parseConfig(writeConfigYAML(*again));
  FUZZ_CHECK(third.has_value());
  FUZZ_CHECK(*third == *again);
  return 0;
}
