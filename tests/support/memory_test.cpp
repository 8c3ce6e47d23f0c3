#include "support/memory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kerv {
namespace {

// One smaps entry: header line plus the fields the choice depends on.
std::string entry(const std::string& header, int rss, int anonymous = 0, int swap = 0,
                  int locked = 0) {
  return fmt::format(
      "{}\nSize:                100 kB\nRss:                 {} kB\nPss:                  1 kB\n"
      "Anonymous:           {} kB\nAnonHugePages:        7 kB\nSwap:                {} kB\n"
      "Locked:              {} kB\nVmFlags: rd ex mr mw me\n",
      header, rss, anonymous, swap, locked);
}

TEST(ReleasableMappings, OnlyUnmodifiedReadOnlyFilePages) {
  std::string table =
      entry("7f0000000000-7f0000010000 r-xp 00000000 fe:01 11 /usr/lib/libc.so.6", 64) +
      entry("7f0000010000-7f0000020000 r--p 00010000 fe:01 11 /usr/lib/libc.so.6", 32) +
      // relocated data: private copies must never be dropped
      entry("7f0000020000-7f0000030000 r--p 00020000 fe:01 11 /usr/lib/libc.so.6", 16, 16) +
      entry("7f0000030000-7f0000040000 rw-p 00030000 fe:01 11 /usr/lib/libc.so.6", 8, 8) +
      entry("7f0000040000-7f0000050000 r--p 00000000 fe:01 12 /usr/lib/libz.so.1", 4, 0, 4) +
      entry("7f0000050000-7f0000060000 r-xp 00000000 fe:01 13 /usr/lib/libm.so.6", 4, 0, 0, 4) +
      entry("7f0000060000-7f0000070000 r--s 00000000 fe:01 14 /var/db/file", 4) +
      entry("7f0000070000-7f0000080000 r--p 00000000 00:00 0 ", 4) +
      entry("7f0000080000-7f0000090000 r-xp 00000000 00:00 0 [vdso]", 4) +
      entry("7f0000090000-7f00000a0000 r-xp 00000000 fe:01 15 /old/lib.so (deleted)", 4) +
      entry("7f00000a0000-7f00000b0000 r--p 00000000 00:05 16 /dev/some-device", 4) +
      entry("7f00000b0000-7f00000c0000 r-xp 00000000 fe:01 17 /usr/lib/libcold.so", 0);
  std::istringstream in(table);
  auto chosen = releasableMappings(in);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].Start, 0x7f0000000000u);
  EXPECT_EQ(chosen[0].End, 0x7f0000010000u);
  EXPECT_EQ(chosen[0].ResidentKiB, 64u);
  EXPECT_EQ(chosen[1].Start, 0x7f0000010000u);
}

TEST(ReleasableMappings, MalformedTableGivesNothing) {
  std::istringstream in("garbage\nRss: 12 kB\nzz-yy r-xp 0 0 0 /x\nRss: 4 kB\n");
  EXPECT_TRUE(releasableMappings(in).empty());
}

// The process keeps running correctly after its own pages are dropped: code, read-only data and
// relocated data all still read as before.
TEST(ReleaseStartupPages, ProcessKeepsWorking) {
  std::string before = fmt::format("{:08.3f}|{}", 3.14159, std::string(40, 'x'));
  ReleasedPages released = releaseStartupPages();
  EXPECT_GT(released.Mappings, 0u);
  EXPECT_EQ(fmt::format("{:08.3f}|{}", 3.14159, std::string(40, 'x')), before);
  std::ostringstream out;
  out << 42 << ' ' << 2.5;
  EXPECT_EQ(out.str(), "42 2.5");
  EXPECT_EQ(releaseStartupPages().Mappings > 0, true);  // a second pass is as safe as the first
}

}  // namespace
}  // namespace kerv
