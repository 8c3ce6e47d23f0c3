// Canonical address texts. Parsing is left to inet_pton; the IPv6 text is written here rather than
// by inet_ntop, whose output for addresses whose first 96 bits are zero (::102:304 written as
// ::1.2.3.4) is not the RFC 5952 form.
#include "support/netaddr.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace kerv {
namespace {

// The longest address text inet_pton can accept, with its terminating zero.
constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;

using Fields = std::array<uint16_t, 8>;

Fields fieldsOf(const in6_addr& a) {
  Fields f{};
  for (size_t i = 0; i < f.size(); ++i) {
    f[i] = static_cast<uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
  }
  return f;
}

void appendHex(std::string& out, uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xF;
    if (d == 0 && !started && shift != 0) continue;
    started = true;
    out += kDigits[d];
  }
}

// The RFC 5952 text of eight fields.
std::string formatFields(const Fields& f) {
  // The longest run of zero fields, two or more long; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (f[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && f[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;

  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) out += ':';
    appendHex(out, f[i]);
  }
  return out;
}

std::string dotted(const unsigned char* b) {
  std::string out;
  out.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

// Parses text (without brackets) as IPv4 or IPv6; the zone, when any, is split off into zone.
// Returns 4, 6 or 0 (not an address).
int parse(std::string_view text, in_addr* v4, in6_addr* v6, std::string_view* zone) {
  *zone = {};
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    *zone = text.substr(pct);
    text = text.substr(0, pct);
  }
  if (text.empty() || text.size() >= kMaxAddressText) return 0;
  char buf[kMaxAddressText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (text.find(':') == std::string_view::npos) return inet_pton(AF_INET, buf, v4) == 1 ? 4 : 0;
  return inet_pton(AF_INET6, buf, v6) == 1 ? 6 : 0;
}

}  // namespace

std::optional<std::string> parseIPAddress(std::string_view text) {
  in_addr v4{};
  in6_addr v6{};
  std::string_view zone;
  switch (parse(text, &v4, &v6, &zone)) {
    case 4:
      return dotted(reinterpret_cast<const unsigned char*>(&v4.s_addr));
    case 6: {
      if (IN6_IS_ADDR_V4MAPPED(&v6)) return dotted(&v6.s6_addr[12]);
      std::string out = formatFields(fieldsOf(v6));
      out.append(zone);
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::string canonicalIPAddress(std::string_view text) {
  auto parsed = parseIPAddress(text);
  return parsed ? std::move(*parsed) : std::string(text);
}

std::string countedClient(std::string_view address) {
  // The common case, an IPv4 text, needs no parsing: it counts as itself either way.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  in_addr v4{};
  in6_addr v6{};
  std::string_view zone;
  if (parse(address, &v4, &v6, &zone) != 6) return std::string(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return dotted(&v6.s6_addr[12]);
  Fields f = fieldsOf(v6);
  for (size_t i = 4; i < f.size(); ++i) f[i] = 0;
  return formatFields(f) + "/64";
}

}  // namespace kerv
