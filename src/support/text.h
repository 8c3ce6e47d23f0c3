// Small text helpers shared by the parsers of lists, /proc files and command output.
#pragma once

#include <string_view>

namespace kerv {

// ASCII white space: blank, tab, line feed, carriage return, vertical tab, form feed.
inline bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// s without leading and trailing ASCII white space (a view into s).
inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace kerv
