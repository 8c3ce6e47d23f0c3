// The log line path: every line of the input goes through the decoder and into the connection
// table, as the stream reader does; each input gets a table of its own.
#include "fuzz_support.h"
#include "tracking/logstream.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (fuzz::silenceLog(), true);
  (void)once;
  ConnectionTable table;
  std::string_view text = fuzz::asText(data, size);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    std::string_view type, payload;
    bool decoded = decodeLogLine(line, &type, &payload);
    bool applied = processLogLine(table, line);
    FUZZ_CHECK(decoded == applied);
    // The payload on its own, as if it had arrived in a well-formed line.
    table.applyLogEntry(line);
  }
  table.forEach([](const std::string& id, const ConnectionInfo& info) {
    FUZZ_CHECK(!id.empty());
    for (char c : info.RouterName)
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  });
  // Everything is older than 30 s a day from now.
  table.cleanupOld(addSeconds(connectionClockNow(), 86400));
  FUZZ_CHECK(table.size() == 0);
  return 0;
}
