// The one logger. A line is assembled in full (timestamp, message, newline) and handed to the
// kernel in one write(2) while the lock is held, so lines from concurrent workers never interleave.
#include "support/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace kerv {
namespace {

// Guards logFd and orders whole lines. Written by setLogFd, read by every logLine.
std::mutex logLock;
int logFd = STDERR_FILENO;

// "YYYY/MM/DD HH:MM:SS " in the local zone.
void appendTimestamp(std::string& out) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, n);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  appendTimestamp(line);
  line += message;
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(logLock);
  const char* p = line.data();
  size_t left = line.size();
  // A pipe or terminal may take a long line in parts; the rest follows under the same lock.
  while (left > 0) {
    ssize_t n = ::write(logFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void setLogFd(int fd) {
  std::lock_guard lock(logLock);
  logFd = fd < 0 ? STDERR_FILENO : fd;
}

}  // namespace kerv
