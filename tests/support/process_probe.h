// Test helper: whether a process has ended, for tests that check a stop or a time limit left no
// program behind.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kerv::testing_support {

// Whether the process is gone (or only a zombie waiting for its new parent to collect it).
inline bool processGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace kerv::testing_support
