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
    EXPECT_EQ(exitStatusText(*r), "signal: killed");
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
      EXPECT_EQ(ran->Signal, SIGKILL);
    }
    for (int i = 0; i < 5000 && !processGone(child); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(processGone(child));
  }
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
