/*
 * Reads an smaps table and tells the kernel to drop the resident pages of mappings that can be
 * refilled from their files. releasableMappings turns each header line into a Mapping, lets the
 * field lines after it fill in that latest entry, and filters only once the table ends, because
 * the counts follow their header. releaseStartupPages then passes each surviving range to madvise
 * and totals those accepted.
 */
#include "support/memory.h"

#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

namespace kerv {

namespace {

struct Mapping {
  uintptr_t Start = 0;
  uintptr_t End = 0;
  bool Candidate = false;  // read-only, private, backed by a file
  size_t RssKiB = 0;
  size_t AnonymousKiB = 0;
  size_t SwapKiB = 0;  // private copies swapped out
};

bool parseHex(std::string_view s, uintptr_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "7f39...-7f39... r-xp 00000000 fe:01 1234   /usr/lib/x86_64-linux-gnu/libc.so.6"
bool parseHeader(std::string_view line, Mapping& m) {
  size_t dash = line.find('-');
  size_t sp = line.find(' ');
  if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp) return false;
  if (!parseHex(line.substr(0, dash), m.Start) ||
      !parseHex(line.substr(dash + 1, sp - dash - 1), m.End)) {
    return false;
  }
  std::string_view perms = line.substr(sp + 1, 4);
  size_t path = line.find('/', sp);
  // Execute permission does not matter, so r--p and r-xp both qualify; names such as [heap]
  // contain no slash and fail the path test.
  m.Candidate = perms.size() == 4 && perms[1] == '-' && perms[3] == 'p' &&
                path != std::string_view::npos && !line.substr(path).starts_with("/dev/") &&
                !line.ends_with(" (deleted)");
  return true;
}

// "Rss:                 788 kB" -> 788 for the given field name, else false.
bool field(std::string_view line, std::string_view name, size_t& out) {
  // The colon must follow the name directly, so "Swap" does not match a "SwapPss:" line.
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
    return false;
  }
  std::string_view rest = line.substr(name.size() + 1);
  size_t digit = rest.find_first_not_of(' ');
  if (digit == std::string_view::npos) return false;
  rest.remove_prefix(digit);
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
  return ec == std::errc();
}

}  // namespace

std::vector<ReleasableMapping> releasableMappings(std::istream& in) {
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(in, line)) {
    // Field lines read "Name:   value"; header lines start with the address range.
    Mapping header;
    // In a header the first blank precedes the first colon (the one in fe:01); in "Rss:   788 kB"
    // the colon comes first.
    if (!line.empty() && line.find(':') > line.find(' ') && parseHeader(line, header)) {
      mappings.push_back(header);
      continue;
    }
    if (mappings.empty()) continue;
    Mapping& m = mappings.back();
    size_t value = 0;
    if (field(line, "Rss", value)) {
      m.RssKiB = value;
    } else if (field(line, "Anonymous", value)) {
      m.AnonymousKiB = value;
    } else if (field(line, "Swap", value)) {
      m.SwapKiB = value;
    } else if (field(line, "Locked", value) && value != 0) {
      // madvise refuses MADV_DONTNEED on locked pages.
      m.Candidate = false;
    }
  }
  std::vector<ReleasableMapping> out;
  for (const auto& m : mappings) {
    // MADV_DONTNEED discards private copies, so any anonymous or swapped amount excludes the whole
    // mapping.
    if (!m.Candidate || m.AnonymousKiB != 0 || m.SwapKiB != 0 || m.RssKiB == 0) continue;
    out.push_back({m.Start, m.End, m.RssKiB});
  }
  return out;
}

ReleasedPages releaseStartupPages(const std::string& smapsPath) {
  ReleasedPages done;
  // The whole table is read before any advice, so the choice rests on one consistent reading.
  std::ifstream in(smapsPath);
  // A table that cannot be opened yields no mappings, so both totals stay zero.
  for (const auto& m : releasableMappings(in)) {
    void* start = reinterpret_cast<void*>(m.Start);
    size_t length = m.End - m.Start;
    // A refused range is left out of the totals and the loop goes on.
    if (madvise(start, length, MADV_DONTNEED) == 0) {
      ++done.Mappings;
      done.ResidentKiB += m.ResidentKiB;
    }
  }
  return done;
}

}  // namespace kerv
