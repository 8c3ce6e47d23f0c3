// Outside programs (sing-box's check, systemctl, ip, ping6) run through posix_spawnp: no shell, so
// no argument is ever interpreted; standard input is /dev/null; output goes to /dev/null or to a
// pipe read to its end before the child is reaped, all within the program's time limit. The child
// starts with every signal at its default action and none blocked, whatever the agent did to its
// own signal handling.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stop_token>

#include "support/fd.h"
#include "support/files.h"
#include "support/liveness.h"
#include "support/process_internal.h"
#include "support/stop.h"

extern char** environ;

namespace kerv {
namespace {

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// After the program has ended, how long output held open by a program it started is still read.
constexpr auto kDrainGrace = std::chrono::seconds(1);
// Without a pidfd, how often the runner looks whether the program has ended.
constexpr auto kExitPoll = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

// Why the runner signalled the program: it was still running at its time limit, or at a stop.
enum class Ending { None, TimeLimit, Stop };

// Whether pid has ended, without reaping it: the zombie keeps its pid, and with it its process
// group's id, from being reused while the runner may still signal the group.
Result<bool> hasExited(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return fail("wait: " + errnoMessage(errno));
  }
}

// Reads the program's output (when readEnd is open) and waits for it to end, without reaping it.
// At the time limit, or at a stop request (the thread's bound token, which also drops the output),
// a program still running gets SIGTERM to its group, and SIGKILL to the group once it has ended or
// the grace is over; the reason is returned. Without a pidfd the end is polled for.
Result<Ending> superviseChild(pid_t pid, UniqueFd& readEnd, std::string& out,
                              Clock::time_point limit, const ProcessSupervision& supervision) {
  UniqueFd pidfd(supervision.PidfdOpen(pid));
  bool exited = false;
  Ending why = Ending::None;
  bool killed = false;                                  // SIGKILL sent to the group
  Clock::time_point killAt = Clock::time_point::max();  // when SIGKILL follows the SIGTERM
  // Until when output is read that a program left behind still holds open.
  Clock::time_point drainUntil = Clock::time_point::max();
  // The whole group: what the program started must not outlive the limit or the agent. ESRCH
  // (nobody left) is what success looks like here.
  auto signalGroup = [pid](int sig) { (void)::kill(-pid, sig); };  // ESRCH: all gone, see above
  auto noteExit = [&](Clock::time_point now) {
    exited = true;
    drainUntil = std::min(drainUntil, now + kDrainGrace);
  };

  // The stop request reaches the poll below through an eventfd written by the stop callback.
  std::stop_token stop = boundStopToken();
  bool stopSeen = false;
  UniqueFd stopEvent;
  if (stop.stop_possible()) stopEvent.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto signalStop = [fd = stopEvent.fd] {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);  // a full eventfd is already signalled
  };
  std::stop_callback onStop(stop, signalStop);
  char buf[65536];
  for (;;) {
    auto now = Clock::now();
    if (!exited && pidfd.fd < 0) {
      auto ended = hasExited(pid);
      if (!ended) return std::unexpected(ended.error());
      if (*ended) noteExit(now);
    }
    if (!stopSeen && stop.stop_requested()) {
      stopSeen = true;
      readEnd.reset();  // output is no longer wanted; only the end of the program is waited for
      if (!exited) {
        if (why == Ending::None) {
          signalGroup(SIGTERM);
          killAt = now + supervision.TermGrace;
        }
        why = Ending::Stop;
      }
    }
    if (why == Ending::None && !exited && now >= limit) {
      signalGroup(SIGTERM);
      why = Ending::TimeLimit;
      killAt = now + supervision.TermGrace;
    }
    if (why != Ending::None && !killed && (exited || now >= killAt)) {
      signalGroup(SIGKILL);
      killed = true;
      drainUntil = std::min(drainUntil, now + kDrainGrace);
    }
    if (readEnd.fd >= 0 && (now >= drainUntil || (exited && now >= limit))) readEnd.reset();
    if (exited && readEnd.fd < 0) return why;

    pollfd fds[3];
    nfds_t n = 0;
    if (readEnd.fd >= 0) fds[n++] = {readEnd.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) fds[n++] = {pidfd.fd, POLLIN, 0};
    if (stopEvent.fd >= 0 && !stopSeen) fds[n++] = {stopEvent.fd, POLLIN, 0};
    Clock::time_point wake = Clock::time_point::max();
    if (why == Ending::None && !exited) wake = std::min(wake, limit);
    if (why != Ending::None && !killed) wake = std::min(wake, killAt);
    if (readEnd.fd >= 0) wake = std::min(wake, exited ? std::min(drainUntil, limit) : drainUntil);
    if (!exited && pidfd.fd < 0) wake = std::min(wake, now + kExitPoll);
    int64_t timeout = 60000;
    if (wake != Clock::time_point::max()) {
      timeout = std::clamp<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(), 0, 60000);
    }
    int ready = ::poll(fds, n, static_cast<int>(timeout));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errnoMessage(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == stopEvent.fd) continue;  // handled at the top of the loop
      if (fds[i].fd == pidfd.fd) {
        noteExit(Clock::now());
        continue;
      }
      ssize_t got = ::read(readEnd.fd, buf, sizeof buf);
      if (got > 0) {
        out.append(buf, size_t(got));
      } else if (got == 0) {
        readEnd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail("read |0: " + errnoMessage(errno));
      }
    }
  }
}

}  // namespace

int systemPidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output,
                                 std::chrono::milliseconds timeLimit) {
  auto r = runProcessSupervised(argv, output, timeLimit, ProcessSupervision{});
  // One program within its time limit has ended, whatever its outcome: the caller's worker is
  // alive (support/liveness.h).
  reportProgress();
  return r;
}

Result<ProcessResult> runProcessSupervised(const std::vector<std::string>& argv,
                                           ProcessOutput output,
                                           std::chrono::milliseconds timeLimit,
                                           const ProcessSupervision& supervision) {
  // A real child runs on real time: the runtime's clock is not consulted here, since only
  // RealRuntime::runProcess comes this way (a manual runtime answers programs itself).
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  const std::string& name = argv[0];

  UniqueFd readEnd, writeEnd;
  if (output != ProcessOutput::Discard) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: " + errnoMessage(errno));
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
  }

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case ProcessOutput::Discard:
      posix_spawn_file_actions_addopen(&fa.a, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa.a, 1, 2);
      break;
    case ProcessOutput::StdoutOnly:
      posix_spawn_file_actions_adddup2(&fa.a, writeEnd.fd, 1);
      posix_spawn_file_actions_addopen(&fa.a, 2, "/dev/null", O_WRONLY, 0);
      break;
    case ProcessOutput::Merged:
      // One pipe behind both descriptors keeps the order in which the program wrote.
      posix_spawn_file_actions_adddup2(&fa.a, writeEnd.fd, 1);
      posix_spawn_file_actions_adddup2(&fa.a, writeEnd.fd, 2);
      break;
  }
  // Only the three standard descriptors reach the program: the API's sockets and the panel's
  // connections are opened without close-on-exec by their libraries, and a child that outlives the
  // agent must not hold the port or a client's connection open.
  posix_spawn_file_actions_addclosefrom_np(&fa.a, 3);

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  // A process group of its own, so that a stop can end the program with everything it started.
  posix_spawnattr_setpgroup(&attr.a, 0);
  posix_spawnattr_setflags(&attr.a,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, name.c_str(), &fa.a, &attr.a, args.data(), environ);
  if (err != 0) {
    bool searched = name.find('/') == std::string::npos;
    if (searched && (err == ENOENT || err == EACCES || err == ENOTDIR)) {
      return fail("exec: \"" + name + "\": executable file not found in $PATH");
    }
    return fail("fork/exec " + name + ": " + errnoMessage(err));
  }
  // Only the child may hold the write end, so the read below sees end-of-file when it exits.
  writeEnd.reset();

  ProcessResult result;
  Result<Ending> supervised = superviseChild(pid, readEnd, result.Output, deadline, supervision);
  readEnd.reset();
  // The runner failed, not the program: nothing watches it any more, so it must not be left
  // running, nor the wait below block on it.
  if (!supervised) (void)::kill(-pid, SIGKILL);  // ESRCH only means the group has ended

  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return fail("wait: " + errnoMessage(errno));
  }
  if (WIFEXITED(status)) {
    result.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
    result.CoreDumped = WCOREDUMP(status);
    result.ExitStatus = 128 + result.Signal;
  }
  if (!supervised) return std::unexpected(supervised.error());
  // A program that finished its work (exit status 0) as the signal came was not ended by it.
  const bool clean = WIFEXITED(status) && result.ExitStatus == 0;
  result.TimedOut = *supervised == Ending::TimeLimit && !clean;
  result.Stopped = *supervised == Ending::Stop && !clean;
  return result;
}

std::string exitStatusText(int exitStatus) { return "exit status " + std::to_string(exitStatus); }

std::string exitStatusText(const ProcessResult& result) {
  if (result.Signal == 0) return exitStatusText(result.ExitStatus);
  // sigdescr_np is the thread-safe form of strsignal ("Killed", "Terminated").
  const char* name = ::sigdescr_np(result.Signal);
  std::string text = "signal: ";
  text += name ? lowerFirst(name) : "signal " + std::to_string(result.Signal);
  if (result.CoreDumped) text += " (core dumped)";
  return text;
}

std::string timeLimitText(std::chrono::milliseconds timeLimit) {
  const auto ms = timeLimit.count();
  std::string seconds = std::to_string(ms / 1000);
  if (auto fraction = ms % 1000; fraction != 0) {
    std::string digits = std::to_string(1000 + fraction).substr(1);  // three digits, leading zeros
    while (digits.back() == '0') digits.pop_back();
    seconds += '.' + digits;
  }
  return "time limit of " + seconds + " s reached";
}

Result<> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeLimit) {
  return commandOutcome(runProcess(argv, ProcessOutput::Discard, timeLimit), timeLimit);
}

Result<> commandOutcome(const Result<ProcessResult>& r, std::chrono::milliseconds timeLimit) {
  if (!r) return std::unexpected(r.error());
  if (r->TimedOut) return fail(timeLimitText(timeLimit));
  if (r->Stopped) return fail(std::string(kStoppedText));
  if (r->ExitStatus != 0) return fail(exitStatusText(*r));
  return {};
}

}  // namespace kerv
