// The one logger: every line goes to standard error as "YYYY/MM/DD HH:MM:SS message\n" in local
// time. There are no levels; messages carry their own prefixes ("DEBUG: ", "[ENFORCER] ").
// Thread-safe: each line is written with a single write(2) under a lock, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace kerv {

// Writes one line: the timestamp, a blank, the message and a newline (unless the message already
// ends with one).
void logLine(std::string_view message);

// Formats with fmt and logs: logf("Deactivated {} expired keys", n).
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The %v form of a list: its items separated by blanks inside square brackets ("[a b c]", "[]").
std::string formatList(const std::vector<std::string>& items);

// Redirects log output to a file descriptor (tests capture it in a pipe or file); -1 restores
// standard error.
void setLogFd(int fd);

}  // namespace kerv
