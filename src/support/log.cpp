// The one logger. A line is assembled in full (priority prefixes when writing to the journal,
// timestamp, message, newline) and handed to the kernel in one write(2) while the lock is held, so
// lines from concurrent workers never interleave.
#include "support/log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "support/mutex.h"

namespace kerv {
namespace {

// Guards the output and orders whole lines. Written by setLogOutput, read by every logLine.
Mutex logLock;
LogOutput output GUARDED_BY(logLock);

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

// How a message is recognised, first match wins. The words cover the agent's own failure lines
// ("Failed to save metrics: ...", "Cleanup error: ...", "[ENFORCER] Report failed with status
// 500") but not its decisions that merely mention a failed probe ("IPv6 connectivity test failed,
// using ipv4_only").
struct MessageRule {
  enum Match { StartsWith, Contains } How;
  std::string_view Text;
  LogPriority Priority;
};
constexpr MessageRule kMessageRules[] = {
    {MessageRule::StartsWith, "DEBUG:", LogPriority::Debug},
    {MessageRule::StartsWith, "Warning:", LogPriority::Warning},
    {MessageRule::StartsWith, "Migration warning:", LogPriority::Warning},
    {MessageRule::StartsWith, "[Recovery] ", LogPriority::Error},  // the failure catcher
    {MessageRule::Contains, "Failed", LogPriority::Error},
    {MessageRule::Contains, "failed:", LogPriority::Error},
    {MessageRule::Contains, "failed with", LogPriority::Error},
    {MessageRule::Contains, "Error", LogPriority::Error},
    {MessageRule::Contains, "error:", LogPriority::Error},
    {MessageRule::Contains, "has stopped working", LogPriority::Error},  // the watchdog
    {MessageRule::Contains, "out of file descriptors", LogPriority::Error},
};

void writeLine(LogPriority priority, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  appendTimestamp(line);
  line += message;
  if (line.back() != '\n') line += '\n';

  MutexLock lock(logLock);
  if (output.JournalPriorities) line = withPriorityPrefixes(line, priority);
  const char* p = line.data();
  size_t left = line.size();
  // A pipe or terminal may take a long line in parts; the rest follows under the same lock.
  while (left > 0) {
    ssize_t n = ::write(output.Fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

LogPriority classifyLogMessage(std::string_view message) {
  for (const MessageRule& rule : kMessageRules) {
    bool hit = rule.How == MessageRule::StartsWith ? message.starts_with(rule.Text)
                                                   : message.find(rule.Text) != message.npos;
    if (hit) return rule.Priority;
  }
  return LogPriority::Info;
}

void logLine(std::string_view message) { writeLine(classifyLogMessage(message), message); }

void logLine(LogPriority priority, std::string_view message) { writeLine(priority, message); }

std::string withPriorityPrefixes(std::string_view text, LogPriority priority) {
  char prefix[4] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>', '\0'};
  std::string out;
  out.reserve(text.size() + 3 * 2);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == text.npos ? text.size() : end + 1;
    out.append(prefix, 3);
    out.append(text, start, end - start);
    start = end;
  }
  return out;
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  std::string_view v(journalStream);
  size_t colon = v.find(':');
  if (colon == v.npos) return false;
  auto number = [](std::string_view s, unsigned long long& out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
  };
  unsigned long long dev = 0, ino = 0;
  if (!number(v.substr(0, colon), dev) || !number(v.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == dev && st.st_ino == ino;
}

LogOutput stderrLogOutput(const char* journalStream) {
  return LogOutput{STDERR_FILENO, isJournalStream(journalStream, STDERR_FILENO)};
}

void setLogOutput(LogOutput out) {
  MutexLock lock(logLock);
  output = out;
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

void setLogFd(int fd) { setLogOutput(LogOutput{fd < 0 ? STDERR_FILENO : fd, false}); }

}  // namespace kerv
