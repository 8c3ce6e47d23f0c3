#include "support/log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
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
    setLogFd(-1);
    ::fclose(file_);
  }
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

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "YYYY/MM/DD HH:MM:SS " at the start of the line.
bool hasTimestamp(const std::string& line) {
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
    t += 5 * 3600;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S x\n", &tm);
    return std::string(buf);
  };
  std::string got = cap.text();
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

TEST(Log, FormatList) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"a"}), "[a]");
  EXPECT_EQ(formatList({"1.2.3.4", "5.6.7.8", ""}), "[1.2.3.4 5.6.7.8 ]");
}

}  // namespace
}  // namespace kerv
