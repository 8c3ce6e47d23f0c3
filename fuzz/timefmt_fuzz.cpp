// The stored time forms and RFC 3339: neither reader may crash on any text, and a time that was
// read back must survive its own written form unchanged.
#include "fuzz_support.h"
#include "support/timefmt.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);

  if (auto t = parseStoredTime(text)) {
    FUZZ_CHECK(t->Nanos >= 0 && t->Nanos <= 999'999'999);
    auto again = parseStoredTime(formatStoredTime(*t));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->sameInstant(*t));
    FUZZ_CHECK(again->OffsetSeconds == t->OffsetSeconds);
    (void)formatRFC3339(*t);
    (void)formatDateTime(*t);
  }

  if (auto t = parseRFC3339(text)) {
    FUZZ_CHECK(t->Nanos >= 0 && t->Nanos <= 999'999'999);
    auto again = parseRFC3339(formatRFC3339(*t));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->sameInstant(*t));
    FUZZ_CHECK(again->OffsetSeconds == t->OffsetSeconds);
    auto seconds = parseRFC3339(formatRFC3339Seconds(*t));
    FUZZ_CHECK(seconds.has_value() && seconds->UnixSeconds == t->UnixSeconds);
    (void)toUTC(*t);
    (void)toLocal(*t);
  }
  return 0;
}
