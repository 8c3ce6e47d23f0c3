// Outside programs (sing-box's check, systemctl, ip, ping6) run through posix_spawnp: no shell, so
// no argument is ever interpreted; standard input is /dev/null; output goes to /dev/null or to a
// pipe read to its end before the child is reaped, all within the program's time limit. The child
// starts with every signal at its default action and none blocked, whatever the agent did to its
// own signal handling.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/fd.h"
#include "support/files.h"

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

// Reads the program's output (when readEnd is open) and waits for it to end, both until deadline;
// at the deadline the program is killed and killed is set. Without pidfd support an output-less
// wait is unbounded.
Result<> superviseChild(pid_t pid, UniqueFd& readEnd, std::string& out,
                        std::chrono::steady_clock::time_point deadline, bool& killed) {
  using Clock = std::chrono::steady_clock;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = pidfd.fd < 0;  // unknown without a pidfd: waitpid below blocks instead
  killed = false;
  char buf[65536];
  while (readEnd.fd >= 0 || !ended) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (killed || ended) break;  // a program left behind still holds the output open
      ::kill(pid, SIGKILL);
      killed = true;
      deadline = now + kDrainGrace;
      continue;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (readEnd.fd >= 0) fds[n++] = {readEnd.fd, POLLIN, 0};
    if (!ended) fds[n++] = {pidfd.fd, POLLIN, 0};
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int ready = ::poll(fds, n, static_cast<int>(std::min<int64_t>(wait, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errnoMessage(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pidfd.fd) {
        ended = true;
        deadline = std::min(deadline, Clock::now() + kDrainGrace);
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
  return {};
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output,
                                 std::chrono::milliseconds timeLimit) {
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
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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
  bool killed = false;
  Result<> readResult = superviseChild(pid, readEnd, result.Output, deadline, killed);
  readEnd.reset();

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
    // A program that exited on its own just before the kill landed was not ended by the limit.
    result.TimedOut = killed && result.Signal == SIGKILL;
  }
  if (!readResult) return std::unexpected(readResult.error());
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
  auto r = runProcess(argv, ProcessOutput::Discard, timeLimit);
  if (!r) return std::unexpected(r.error());
  if (r->TimedOut) return fail(timeLimitText(timeLimit));
  if (r->ExitStatus != 0) return fail(exitStatusText(*r));
  return {};
}

}  // namespace kerv
