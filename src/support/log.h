// The one logger: every line goes to standard error as "YYYY/MM/DD HH:MM:SS message\n" in local
// time. There are no levels in what callers write; messages carry their own prefixes ("DEBUG: ",
// "[ENFORCER] "). When standard error is the systemd journal, each physical line additionally
// starts with the syslog priority journald reads ("<3>"), derived from the message text
// (classifyLogMessage), so `journalctl -p warning` shows what needs attention; anywhere else the
// bytes are exactly the plain form.
// Thread-safe: each line is written with a single write(2) under a lock, so lines never interleave.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace kerv {

// Syslog priorities, as journald reads them from a "<N>" line prefix.
enum class LogPriority { Critical = 2, Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// The priority of a message by its text: "DEBUG:" first is Debug, "Warning:" first is Warning,
// a report of a failure or error is Error, anything else Info. Only the fatal lines of start-up
// are Critical, and they say so themselves (logLine with a priority).
LogPriority classifyLogMessage(std::string_view message);

// Writes one line: the timestamp, a blank, the message and a newline (unless the message already
// ends with one). Under the journal the priority comes from classifyLogMessage.
void logLine(std::string_view message);
// The same with the priority given by the caller (a fatal line is Critical whatever it says).
void logLine(LogPriority priority, std::string_view message);

// Formats with fmt and logs: logf("Deactivated {} expired keys", n).
template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// The %v form of a list: its items separated by blanks inside square brackets ("[a b c]", "[]").
std::string formatList(const std::vector<std::string>& items);

// Where lines go and in which form: priority prefixes only when fd is the journal's stream.
struct LogOutput {
  int Fd = 2;
  bool JournalPriorities = false;
};

// The logger's set-up at start: standard error, with priority prefixes when journalStream (the
// value of JOURNAL_STREAM, "<device>:<inode>", may be null) names the file open on standard error.
LogOutput stderrLogOutput(const char* journalStream);
// True when journalStream is "<device>:<inode>" in decimal and names what fd has open (fstat).
bool isJournalStream(const char* journalStream, int fd);
void setLogOutput(LogOutput output);

// Redirects log output to a file descriptor without priorities (tests capture it in a pipe or
// file); -1 restores standard error.
void setLogFd(int fd);

// The line as written under the journal: "<N>" before every physical line of text (which ends
// with a newline).
std::string withPriorityPrefixes(std::string_view text, LogPriority priority);

}  // namespace kerv
