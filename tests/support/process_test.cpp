#include "support/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_internal.h"
#include "support/process_probe.h"
#include "support/stop.h"

namespace kerv {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kerv_process_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

TEST_F(ProcessTest, CapturesOutputAsAsked) {
  std::string s = script("both", "echo out1\necho err1 >&2\necho out2\nexit 3");
  struct Case {
    ProcessOutput mode;
    std::string output;
  };
  const Case cases[] = {
      {ProcessOutput::Discard, ""},
      {ProcessOutput::StdoutOnly, "out1\nout2\n"},
      {ProcessOutput::Merged, "out1\nerr1\nout2\n"},
  };
  for (const Case& c : cases) {
    auto r = runProcess({s}, c.mode);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->ExitStatus, 3);
    EXPECT_EQ(r->Signal, 0);
    EXPECT_EQ(r->Output, c.output);
  }
}

TEST_F(ProcessTest, ChildGetsNoDescriptorBeyondTheStandardThree) {
  // Opened without close-on-exec, as the HTTP server library opens its sockets.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string probe = "for f in " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                            "; do [ -e /proc/$$/fd/$f ] && echo open $f; done; true";
  for (ProcessOutput mode : {ProcessOutput::StdoutOnly, ProcessOutput::Merged}) {
    auto r = runProcess({"sh", "-c", probe}, mode);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Output, "");
  }
  ::close(p[0]);
  ::close(p[1]);
}

TEST_F(ProcessTest, PassesArgumentsWithoutAShellAndEmptyInput) {
  auto r = runProcess({"sh", "-c", "printf '%s|' \"$@\"; cat", "sh", "a b", "$HOME", ";", ""},
                      ProcessOutput::StdoutOnly);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->ExitStatus, 0);
  // cat read standard input to its end at once: it is empty, not the test's terminal.
  EXPECT_EQ(r->Output, "a b|$HOME|;||");
}

TEST_F(ProcessTest, ReportsProgramsThatCannotStart) {
  std::string notExecutable = script("plain", "exit 0", 0644);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{}, "exec: no command"},
      {{""}, "exec: no command"},
      {{"kerv-no-such-program"},
       "exec: \"kerv-no-such-program\": executable file not found in $PATH"},
      {{dir_ + "/missing"}, "fork/exec " + dir_ + "/missing: no such file or directory"},
      {{notExecutable}, "fork/exec " + notExecutable + ": permission denied"},
  };
  for (const Case& c : cases) {
    for (ProcessOutput mode : {ProcessOutput::Discard, ProcessOutput::Merged}) {
      auto r = runProcess(c.argv, mode);
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
    auto rc = runCommand(c.argv);
    ASSERT_FALSE(rc.has_value());
    EXPECT_EQ(rc.error().message, c.error);
  }
}

TEST_F(ProcessTest, ExitStatusTexts) {
  EXPECT_TRUE(runCommand({script("ok", "exit 0")}).has_value());

  auto failed = runCommand({script("fails", "echo noise; exit 1")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "exit status 1");

  auto killed = runProcess({script("killed", "kill -KILL $$")}, ProcessOutput::Discard);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->Signal, SIGKILL);
  EXPECT_EQ(killed->ExitStatus, 128 + SIGKILL);
  EXPECT_FALSE(killed->TimedOut);
  EXPECT_EQ(exitStatusText(*killed), "signal: killed");
  auto killedCmd = runCommand({script("killed2", "kill -KILL $$")});
  ASSERT_FALSE(killedCmd.has_value());
  EXPECT_EQ(killedCmd.error().message, "signal: killed");
  EXPECT_EQ(exitStatusText(2), "exit status 2");
}

// A hung program is killed at its time limit, whatever its output mode, and output written before
// is kept; a program left behind holding the output open does not hold up the caller either. The
// bounds on elapsed time only tell a kill from a wait for the program's full 30 s.
TEST_F(ProcessTest, TimeLimitKillsHungPrograms) {
  using namespace std::chrono;
  for (ProcessOutput mode :
       {ProcessOutput::Discard, ProcessOutput::StdoutOnly, ProcessOutput::Merged}) {
    auto start = steady_clock::now();
    auto r = runProcess({"sh", "-c", "echo started; exec sleep 30"}, mode, milliseconds(300));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The SIGTERM sent at the limit ends it; it still counts as ended by the limit.
    EXPECT_EQ(exitStatusText(*r), "signal: terminated");
    EXPECT_TRUE(r->TimedOut);
    EXPECT_EQ(r->Output, mode == ProcessOutput::Discard ? "" : "started\n");
    EXPECT_LT(steady_clock::now() - start, seconds(20));
  }
  // A command's failure says that the limit, not some other cause, ended it.
  auto failed = runCommand({"sleep", "30"}, milliseconds(200));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "time limit of 0.2 s reached");

  auto start = steady_clock::now();
  auto left = runProcess({"sh", "-c", "sleep 30 & echo done"}, ProcessOutput::Merged);
  ASSERT_TRUE(left.has_value()) << left.error().message;
  EXPECT_EQ(left->ExitStatus, 0);
  EXPECT_EQ(left->Output, "done\n");
  EXPECT_LT(steady_clock::now() - start, seconds(20));
}

using kerv::testing_support::processGone;

TEST_F(ProcessTest, StopKillsTheProgramAndWhatItStarted) {
  // The script starts a child of its own, notes its pid and waits for it.
  std::string pidFile = dir_ + "/child.pid";
  std::string prog = script("stalls", "sleep 300 &\necho $! > " + pidFile + ".tmp\nmv " + pidFile +
                                          ".tmp " + pidFile + "\nwait");
  for (bool viaCommand : {false, true}) {
    std::filesystem::remove(pidFile);
    std::stop_source stop;
    Result<ProcessResult> ran = fail("not run");
    Result<> command;
    std::thread caller([&] {
      StopBinding bound(stop.get_token());
      if (viaCommand) {
        command = runCommand({prog});
      } else {
        ran = runProcess({prog}, ProcessOutput::Merged);
      }
    });
    while (!std::filesystem::exists(pidFile)) std::this_thread::yield();
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    stop.request_stop();
    caller.join();
    if (viaCommand) {
      ASSERT_FALSE(command.has_value());
      EXPECT_EQ(command.error().message, kStoppedText);
    } else {
      ASSERT_TRUE(ran.has_value()) << ran.error().message;
      EXPECT_TRUE(ran->Stopped);
      EXPECT_FALSE(ran->TimedOut);
      EXPECT_EQ(ran->Signal, SIGTERM);  // the script does not outlast the stop's SIGTERM
    }
    for (int i = 0; i < 5000 && !processGone(child); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(processGone(child));
  }
}

int refusePidfd(pid_t) {
  errno = ENOSYS;
  return -1;
}

// Without pidfd support the runner polls for the end of the program, and reports it as usual.
TEST_F(ProcessTest, WithoutPidfdProgramsRunAsUsual) {
  ProcessSupervision fallback;
  fallback.PidfdOpen = refusePidfd;
  auto r = runProcessSupervised({"sh", "-c", "echo out; echo err >&2; exit 3"},
                                ProcessOutput::Merged, kProcessTimeLimit, fallback);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->ExitStatus, 3);
  EXPECT_EQ(r->Output, "out\nerr\n");
  EXPECT_FALSE(r->TimedOut);
  auto quiet = runProcessSupervised({"true"}, ProcessOutput::Discard, kProcessTimeLimit, fallback);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  EXPECT_EQ(quiet->ExitStatus, 0);
}

// A program that ignores SIGTERM and leaves a grandchild (which ignores it too) is ended at its
// limit and at a stop, with or without pidfd: SIGTERM to its group, then SIGKILL after the grace.
// The runner returns within limit + grace + slack, and nothing of the group is left.
TEST_F(ProcessTest, LimitAndStopEndTheWholeGroupWithOrWithoutPidfd) {
  using namespace std::chrono;
  constexpr auto kLimit = milliseconds(300);
  constexpr auto kGrace = milliseconds(300);
  constexpr auto kSlack = seconds(3);  // a loaded machine; a runner that blocks never returns
  const std::string pidFile = dir_ + "/grandchild.pid";
  const std::string prog =
      script("stubborn", "trap '' TERM\necho ready\nsleep 1000 &\necho $! > " + pidFile +
                             ".tmp\nmv " + pidFile + ".tmp " + pidFile + "\nwait\nwait");
  struct Case {
    const char* name;
    bool pidfd;
    bool stop;  // a stop request once the grandchild runs; otherwise the time limit ends it
  };
  for (const Case& c : {Case{"pidfd, limit", true, false}, Case{"no pidfd, limit", false, false},
                        Case{"pidfd, stop", true, true}, Case{"no pidfd, stop", false, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidFile);
    ProcessSupervision supervision;
    supervision.TermGrace = kGrace;
    if (!c.pidfd) supervision.PidfdOpen = refusePidfd;
    std::stop_source stop;
    Result<ProcessResult> ran = fail("not run");
    std::atomic<bool> returned = false;
    const auto start = steady_clock::now();
    std::thread caller([&] {
      StopBinding bound(stop.get_token());
      ran = runProcessSupervised({prog}, ProcessOutput::Merged, c.stop ? seconds(60) : kLimit,
                                 supervision);
      returned = true;
    });
    while (!std::filesystem::exists(pidFile)) std::this_thread::yield();
    pid_t grandchild = 0;
    std::ifstream(pidFile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    auto stoppedAt = steady_clock::now();
    if (c.stop) stop.request_stop();
    // Bounded even if the runner hangs: the test fails instead of waiting for it.
    while (!returned && steady_clock::now() - start < kLimit + kGrace + kSlack + seconds(2)) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    const auto elapsed = steady_clock::now() - (c.stop ? stoppedAt : start);
    if (!returned) {
      ::kill(grandchild, SIGKILL);
      caller.detach();
      FAIL() << "the runner did not return";
    }
    caller.join();
    EXPECT_LT(elapsed, (c.stop ? milliseconds(0) : kLimit) + kGrace + kSlack);
    EXPECT_GE(elapsed, kGrace);  // SIGKILL came only after the grace
    ASSERT_TRUE(ran.has_value()) << ran.error().message;
    EXPECT_EQ(ran->Signal, SIGKILL);
    EXPECT_EQ(ran->TimedOut, !c.stop);
    EXPECT_EQ(ran->Stopped, c.stop);
    if (!c.stop) {
      EXPECT_EQ(ran->Output, "ready\n");  // a stop stops the reading
    }
    for (int i = 0; i < 5000 && !processGone(grandchild); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(processGone(grandchild));
  }
}

// A program that ends itself on SIGTERM with a status of its own was still ended by the limit.
TEST_F(ProcessTest, AProgramEndingOnTheTermStillCountsAsTimedOut) {
  ProcessSupervision supervision;
  supervision.TermGrace = std::chrono::seconds(30);  // it must not take the grace to see the end
  auto start = std::chrono::steady_clock::now();
  auto r =
      runProcessSupervised({script("polite", "trap 'exit 3' TERM\nsleep 30 &\nwait")},
                           ProcessOutput::Discard, std::chrono::milliseconds(200), supervision);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->ExitStatus, 3);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  auto failed = runCommand({script("polite2", "trap 'exit 3' TERM\nsleep 30 &\nwait")},
                           std::chrono::milliseconds(200));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "time limit of 0.2 s reached");
}

TEST(TimeLimitText, NamesTheLimitInSeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(timeLimitText(kProcessTimeLimit), "time limit of 180 s reached");
  for (auto [limit, text] : std::vector<std::pair<milliseconds, std::string>>{
           {milliseconds(1000), "time limit of 1 s reached"},
           {milliseconds(1500), "time limit of 1.5 s reached"},
           {milliseconds(250), "time limit of 0.25 s reached"},
           {milliseconds(5), "time limit of 0.005 s reached"}}) {
    EXPECT_EQ(timeLimitText(limit), text);
  }
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalHandling) {
  // The agent blocks and ignores signals for its own reasons; a child must still be terminable.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &previous);

  auto r = runProcess({script("term", "kill -TERM $$\nsleep 5\nexit 0")}, ProcessOutput::Discard);

  sigaction(SIGTERM, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Signal, SIGTERM);
  EXPECT_EQ(exitStatusText(*r), "signal: terminated");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds, written to both descriptors of one pipe.
  std::string s = script("big",
                         "head -c 1048576 /dev/zero | tr '\\0' a\n"
                         "head -c 1048576 /dev/zero | tr '\\0' b >&2");
  auto r = runProcess({s}, ProcessOutput::Merged);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->Output.size(), 2u * 1048576);
  EXPECT_EQ(r->Output.find('b'), 1048576u);
  EXPECT_EQ(r->Output.rfind('a'), 1048575u);
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto r = runProcess({"sh", "-c", "echo $0", word}, ProcessOutput::Merged);
        if (!r || r->Output != word + "\n" || r->ExitStatus != 0) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kerv
