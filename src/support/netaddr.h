// Client IP addresses as the agent records, compares and counts them. One text per address: the
// connection table, the traffic poller's attribution, the enforcer and the API's whitelist all
// hold or compare addresses in the canonical form below, so that one client never shows under two
// spellings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kerv {

// The canonical text of an IP address, or nullopt when text is not one:
//  - IPv4 in dotted decimal as inet_pton accepts it (four decimal parts, no leading zeros), which
//    is already its canonical form;
//  - an IPv4-mapped IPv6 address (::ffff:192.0.2.7, any spelling) as its dotted IPv4;
//  - any other IPv6 address in RFC 5952 form: lower-case hexadecimal without leading zeros, the
//    longest run of two or more zero fields (the first of equal runs) written "::", embedded
//    dotted IPv4 only for the mapped form.
// A "%zone" suffix stays, verbatim, on an IPv6 address and is dropped from an IPv4 one. No
// brackets and no port are accepted.
std::optional<std::string> parseIPAddress(std::string_view text);

// parseIPAddress's text, or text unchanged when it is not an IP address.
std::string canonicalIPAddress(std::string_view text);

// The client an address counts as when the enforcer counts a key's clients: an IPv4 address is
// one client; every IPv6 address of one /64 network is one client (a device's privacy addresses
// rotate inside its /64), written as the network, e.g. "2001:db8:0:1::/64" (any zone dropped).
// Text that is not an IP address counts as itself.
std::string countedClient(std::string_view address);

}  // namespace kerv
