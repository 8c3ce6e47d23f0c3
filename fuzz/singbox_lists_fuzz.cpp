// The routing-list parsers: line reading under its rules, then the nftset and ip_range extractors.
#include <set>

#include "fuzz_support.h"
#include "singbox/lists.h"

using namespace kerv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::asText(data, size);
  bool tooLong = false;
  // Any bytes may come in, and each line handed back must be non-empty, not start with '#', and
  // hold at most 65536 bytes.
  std::vector<std::string> lines = readListLines(text, &tooLong);
  for (const std::string& line : lines) {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.front() != '#');
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(line.size() <= 64 * 1024);
  }

  // Both extractors get the same lines, so each also meets text in the other's format. The set
  // starts empty for each list: an entry may appear in both, but not twice in one.
  for (const auto& entries : {parseNftsetDomains(lines), parseIPRangeList(lines)}) {
    std::set<std::string> seen;
    for (const std::string& e : entries) {
      FUZZ_CHECK(!e.empty());
      FUZZ_CHECK(seen.insert(e).second);  // each entry once
    }
  }
  for (const std::string& r : parseIPRangeList(lines)) FUZZ_CHECK(r.find('/') != std::string::npos);
  return 0;
}
