/*
 * Checks that the different spellings of a client address come down to one text, and under which
 * text a client is counted. Both tests run a table of inputs through the functions and compare
 * strings.
 */
#include "support/netaddr.h"

#include <gtest/gtest.h>

namespace kerv {
namespace {

TEST(NetAddrTest, CanonicalText) {
  struct Case {
    const char* In;
    const char* Want;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "192.0.2.7"},  // mapped, written in hexadecimal
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero field is not shortened
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"::1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},  // only the mapped form keeps a dotted tail
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"not-an-address", nullptr},
      {"", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"[2001:db8::1]", nullptr},
      {"2001:db8::1:80:1:2:3:4:5", nullptr},
      {"2001:db8::g", nullptr},
  };
  for (const auto& c : cases) {
    auto got = parseIPAddress(c.In);
    if (c.Want == nullptr) {
      EXPECT_FALSE(got) << c.In;
      // Text that is no address comes back unchanged, so callers always have something to show or
      // compare.
      EXPECT_EQ(canonicalIPAddress(c.In), c.In);
    } else {
      // The substitute text turns an unexpected refusal into a readable mismatch.
      EXPECT_EQ(got.value_or("<none>"), c.Want) << c.In;
      EXPECT_EQ(canonicalIPAddress(c.In), c.Want);
    }
  }
}

// Addresses that share their first four groups count as one client, so ::a and ffff:1:2:3 under
// 2001:db8:0:1 both give 2001:db8:0:1::/64. IPv4, also in mapped form, counts in full, a zone such
// as %eth0 is dropped, and unreadable text stands for itself.
TEST(NetAddrTest, IPv6CountsByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"198.51.100.9", "198.51.100.9"},
      {"::ffff:198.51.100.9", "198.51.100.9"},
      {"2001:db8:0:1::a", "2001:db8:0:1::/64"},
      {"2001:DB8:0:1:ffff:1:2:3", "2001:db8:0:1::/64"},
      {"2001:db8:0:2::1", "2001:db8:0:2::/64"},
      {"2001:db8:1:2:3:4:5:6%eth0", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"garbage:text", "garbage:text"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(countedClient(in), want) << in;
}

}  // namespace
}  // namespace kerv
