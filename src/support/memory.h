// Keeping the resident set of a long-lived, mostly idle process small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace kerv {

// What releaseStartupPages did: mappings advised and the resident kilobytes they held before.
struct ReleasedPages {
  size_t Mappings = 0;
  size_t ResidentKiB = 0;
};

// One mapping of /proc/<pid>/smaps that releaseStartupPages may drop.
struct ReleasableMapping {
  uintptr_t Start = 0;
  uintptr_t End = 0;
  size_t ResidentKiB = 0;
};

// The mappings of an smaps table whose pages always equal their file: read-only, private,
// file-backed, resident, with no private copy (anonymous or swapped) and nothing locked.
std::vector<ReleasableMapping> releasableMappings(std::istream& smaps);

// Start-up runs much code once (relocation, library initialisers, configuration, schema) and the
// kernel maps file pages around every fault besides, so most of a process's resident library and
// program pages are never used again. For every read-only, private, file-backed mapping of this
// process that holds no privately modified page (so its contents always equal the file), this drops
// the page mappings: pages used later come back from the page cache on their next use. Writable
// mappings, anonymous memory and mappings with private copies (relocated data) are never touched,
// so nothing is lost. smapsPath is /proc/self/smaps except in tests.
ReleasedPages releaseStartupPages(const std::string& smapsPath = "/proc/self/smaps");

}  // namespace kerv
