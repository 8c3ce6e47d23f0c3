// Small text helpers shared by the parsers of lists, /proc files and command output.
#pragma once

#include <cstddef>
#include <string_view>

namespace kerv {

// ASCII white space: blank, tab, line feed, carriage return, vertical tab, form feed.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The length in bytes of the UTF-8 encoded character with Unicode's White_Space property that s
// starts with (fromEnd: ends with), or 0. Besides ASCII white space these are U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
inline size_t whiteSpaceBytes(std::string_view s, bool fromEnd) {
  if (s.empty()) return 0;
  if (isSpace(fromEnd ? s.back() : s.front())) return 1;
  auto at = [&](size_t len) -> std::string_view {
    if (s.size() < len) return {};
    return fromEnd ? s.substr(s.size() - len) : s.substr(0, len);
  };
  if (std::string_view c = at(2); c == "\xC2\x85" || c == "\xC2\xA0") return 2;
  std::string_view c = at(3);
  if (c.size() != 3) return 0;
  auto b1 = static_cast<unsigned char>(c[1]), b2 = static_cast<unsigned char>(c[2]);
  switch (static_cast<unsigned char>(c[0])) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F (E2 80 xx); U+205F (E2 81 9F)
      if (b1 == 0x80) {
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      }
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// s without leading and trailing white space, by Unicode's White_Space property (a view into s).
// Other bytes, invalid UTF-8 included, are kept.
inline std::string_view trimSpace(std::string_view s) {
  while (size_t n = whiteSpaceBytes(s, false)) s.remove_prefix(n);
  while (size_t n = whiteSpaceBytes(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace kerv
