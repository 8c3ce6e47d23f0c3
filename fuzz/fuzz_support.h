// Helpers shared by the fuzz targets: input splitting and a check that aborts (so libFuzzer keeps
// the input) when a property of the code under test does not hold.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/log.h"

namespace kerv::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with the broken property; libFuzzer saves the input as a crash.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

// Sends the agent's log lines to /dev/null: millions of runs would otherwise flood the terminal.
inline void silenceLog() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  setLogFd(fd);
}

}  // namespace kerv::fuzz
