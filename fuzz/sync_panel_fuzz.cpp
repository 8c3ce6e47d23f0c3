// The panel's answers: the key list (GET .../users) and the server settings (GET .../config). The
// first byte picks the decoder, the rest is the answer body.
#include "fuzz_support.h"
#include "sync/panel.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::asText(data + 1, size - 1);
  if (data[0] & 1) {
    auto settings = decodeServerConfig(body);
    if (!settings) FUZZ_CHECK(!settings.error().message.empty());
  } else {
    auto users = decodeUsersAnswer(body);
    if (!users) FUZZ_CHECK(!users.error().message.empty());
  }
  return 0;
}
