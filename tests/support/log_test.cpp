/*
 * Checks the logger by pointing it at a temporary file and reading back the bytes that reach it,
 * and checks its helper functions by calling them directly. LogCapture redirects the logger for as
 * long as it lives, so a test creates it before logging and reads text() afterwards. The captured
 * text is split into lines, and most tests check a 20-character timestamp and compare what follows
 * with the expected message. With priority prefixes on, three more characters such as <6> stand in
 * front and shift those offsets.
 */
#include "support/log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kerv {
namespace {

// Captures log output in a temporary file for the duration of a test.
class LogCapture {
 public:
  LogCapture() {
    file_ = ::tmpfile();
    setLogFd(::fileno(file_));
  }
  ~LogCapture() {
    // The logger lets go of the descriptor before it is closed; the other way round, a line logged
    // in between would go to a closed number or to whatever file was given that number next.
    setLogFd(-1);
    ::fclose(file_);
  }
  int fd() const { return ::fileno(file_); }
  // Rewinds, then reads to the end with read(), past the FILE buffer. The descriptor has one
  // offset for reading and writing, so reading to the end also leaves it where the next line must
  // be appended.
  std::string text() {
    std::string out;
    ::lseek(::fileno(file_), 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(::fileno(file_), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* file_;
};

// getline drops the newline but keeps empty lines, and a final newline adds no extra element:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "YYYY/MM/DD HH:MM:SS " at the start of the line.
bool hasTimestamp(const std::string& line) {
  // Each d stands for a digit and every other character for itself. The pattern is 20 characters
  // long, which is where the substr(20) in the tests comes from.
  const std::string pattern = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    bool ok = pattern[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Log, PrefixAndOneNewline) {
  LogCapture cap;
  logLine("Starting KERV Agent v1.1.0 on port 8080");
  logLine("already ended\n");
  logLine("");
  logf("Failed to load config:{}", "open /x: no such file or directory");
  logf("Deactivated {} expired keys", 3);
  std::string text = cap.text();
  auto ls = lines(text);
  // Five calls must give five lines: the message that brings its own newline gets no second one,
  // and the empty message still gets a line, holding just the timestamp.
  ASSERT_EQ(ls.size(), 5u) << text;
  EXPECT_EQ(text.back(), '\n');
  const char* bodies[] = {"Starting KERV Agent v1.1.0 on port 8080", "already ended", "",
                          "Failed to load config:open /x: no such file or directory",
                          "Deactivated 3 expired keys"};
  for (size_t i = 0; i < ls.size(); ++i) {
    ASSERT_TRUE(hasTimestamp(ls[i])) << ls[i];
    EXPECT_EQ(ls[i].substr(20), bodies[i]);
  }
}

TEST(Log, TimestampIsLocalTime) {
  setenv("TZ", "XYZ-5", 1);  // a fixed zone five hours east of UTC, no zone database needed
  tzset();
  LogCapture cap;
  time_t before = ::time(nullptr);
  logLine("x");
  time_t after = ::time(nullptr);
  auto expected = [](time_t t) {
    // The expected text is worked out without the zone setting: the time is shifted by five hours
    // and formatted as UTC, so t = 0 gives 1970/01/01 05:00:00.
    t += 5 * 3600;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    return std::string(buf);
  };
  std::string got = cap.text();
  // The second may change between the two clock readings, so the text of either is accepted.
  EXPECT_TRUE(got == expected(before) || got == expected(after)) << got;
  unsetenv("TZ");
  tzset();
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  LogCapture cap;
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and length, thread 2 writing 300 times c, so a line mixed
      // from two threads shows up by its letters and a cut one by its length.
      std::string body(200 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(body);
    });
  }
  for (auto& th : threads) th.join();
  auto ls = lines(cap.text());
  ASSERT_EQ(ls.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& l : ls) {
    ASSERT_TRUE(hasTimestamp(l)) << l;
    std::string body = l.substr(20);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << l;
    EXPECT_EQ(body.size(), 200u + (body[0] - 'a') * 50u);
  }
}

TEST(Log, ClassifiesByMessage) {
  struct Case {
    std::string_view message;
    LogPriority want;
  };
  // Similar wording can need different answers: "test failed" is Info but "Report failed" is
  // Error, and "Migration warning:" is a Warning though the word comes second and in lower case.
  const Case cases[] = {
      {"Starting KERV Agent v1.1.0 on port 8080", LogPriority::Info},
      {"Config changed, reloading sing-box...", LogPriority::Info},
      {"IPv6 connectivity test failed, using ipv4_only", LogPriority::Info},  // a decision
      {"[ENFORCER] BLOCKING abc (r1): 3 IPs (max 2)", LogPriority::Info},
      {"DEBUG: Fetching users from Vantor...", LogPriority::Debug},
      {"DEBUG: Failed to sync users: boom", LogPriority::Debug},  // DEBUG whatever follows
      {"Warning: Failed to update config from panel: x", LogPriority::Warning},
      {"Warning: unsupported panel URL", LogPriority::Warning},
      {"Migration warning: no such table", LogPriority::Warning},
      {"Failed to save metrics: disk I/O error", LogPriority::Error},
      {"[ENFORCER] Failed to report violation: timeout", LogPriority::Error},
      {"[ENFORCER] Report failed with status 500", LogPriority::Error},
      {"[ENFORCER] DB error: locked", LogPriority::Error},
      {"Log stream error: connection refused, reconnecting in 5s...", LogPriority::Error},
      {"Cleanup error: x", LogPriority::Error},
      {"[Recovery] 2026/01/01 - 00:00:00 panic recovered: GET /api/x\nboom\n", LogPriority::Error},
      {"Watchdog: the sync worker has stopped working, not confirming liveness",
       LogPriority::Error},
      {"HTTP server: out of file descriptors, accepting paused", LogPriority::Error},
      {"", LogPriority::Info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyLogMessage(c.message), c.want) << c.message;
  }
}

TEST(Log, PriorityPrefixOnEveryPhysicalLine) {
  EXPECT_EQ(withPriorityPrefixes("a\n", LogPriority::Info), "<6>a\n");
  // Blank lines get a prefix too, while the final newline opens no further line; where the text
  // has none, as in the next case, none is added.
  EXPECT_EQ(withPriorityPrefixes("a\nb\n\nc\n", LogPriority::Error), "<3>a\n<3>b\n<3>\n<3>c\n");
  EXPECT_EQ(withPriorityPrefixes("a\nb", LogPriority::Debug), "<7>a\n<7>b");

  LogCapture cap;
  // Replaces the plain output that the LogCapture constructor set: the same file, now with
  // prefixes on.
  setLogOutput(LogOutput{cap.fd(), true});
  logLine("config validation failed: line one\nline two");
  // A given priority must win over the text: messages starting with "Failed to" classify as Error,
  // <3>, yet <2> is expected here.
  logLine(LogPriority::Critical, "Failed to load config:open /x: no such file or directory");
  logLine("DEBUG: Sync cycle completed\n");
  auto ls = lines(cap.text());
  ASSERT_EQ(ls.size(), 4u);
  const std::pair<std::string, std::string> want[] = {
      {"<3>", "config validation failed: line one"},
      {"<3>", "line two"},
      {"<2>", "Failed to load config:open /x: no such file or directory"},
      {"<7>", "DEBUG: Sync cycle completed"}};
  for (size_t i = 0; i < ls.size(); ++i) {
    EXPECT_EQ(ls[i].substr(0, 3), want[i].first) << ls[i];
    if (i == 1) {
      EXPECT_EQ(ls[i].substr(3), want[i].second);  // a continuation carries no timestamp
    } else {
      EXPECT_TRUE(hasTimestamp(ls[i].substr(3))) << ls[i];
      // The message starts after 3 characters of prefix and 20 of timestamp.
      EXPECT_EQ(ls[i].substr(23), want[i].second);
    }
  }
}

// Without prefixes the priority leaves no trace in the output, and the second line of a message
// stands bare, with no timestamp.
TEST(Log, PlainOutputUnchangedForMultiLineAndCritical) {
  LogCapture cap;
  logLine("a\nb");
  logLine(LogPriority::Critical, "Failed to start server:x");
  auto ls = lines(cap.text());
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_TRUE(hasTimestamp(ls[0]));
  EXPECT_EQ(ls[1], "b");
  EXPECT_EQ(ls[2].substr(20), "Failed to start server:x");
}

TEST(Log, JournalStreamMustNameTheDescriptor) {
  // Both files stay open together, so their inodes differ and the last check can tell one from the
  // other.
  FILE* mine = ::tmpfile();
  FILE* other = ::tmpfile();
  struct stat st {};
  ASSERT_EQ(::fstat(::fileno(mine), &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"", false},
      {dev, false},
      {dev + ":", false},
      {":" + ino, false},
      {dev + ":" + ino + ":1", false},
      {dev + ":" + ino + " ", false},
      {" " + dev + ":" + ino, false},
      {"-" + dev + ":" + ino, false},
      {"x:y", false},
  };
  // With device 5 and inode 42 only "5:42" may match; a neighbouring number, a missing half, a
  // sign, a space or anything after the inode must be refused.
  for (const Case& c : cases) {
    EXPECT_EQ(isJournalStream(c.value.c_str(), ::fileno(mine)), c.want) << c.value;
  }
  EXPECT_FALSE(isJournalStream(nullptr, ::fileno(mine)));
  EXPECT_FALSE(isJournalStream((dev + ":" + ino).c_str(), ::fileno(other)));
  ::fclose(mine);
  ::fclose(other);
}

TEST(Log, FormatList) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a"}), "[a]");
  // An empty element still gets its separator, hence the space before the bracket.
  EXPECT_EQ(formatList({"1.2.3.4", "5.6.7.8", ""}), "[1.2.3.4 5.6.7.8 ]");
}

}  // namespace
}  // namespace kerv
