// Running outside programs: an argument vector executed without a shell (the program is looked up
// on PATH when its name has no slash), standard input empty, output captured or discarded, and no
// descriptor of the agent's beyond the standard three. Each program runs in a process group of its
// own; one still running at its time limit, or when the agent stops, is ended with everything it
// started (SIGTERM to the group, SIGKILL after a grace), so a hung systemctl or checker cannot
// stall the agent's workers or its stop for good. Without pidfd support (old kernels, seccomp
// filters) the runner polls for the program's end instead, with the same limit and stop.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace kerv {

// The failure text of runCommand for a program killed because the agent is stopping.
inline constexpr std::string_view kStoppedText = "abandoned: the agent is stopping";

enum class ProcessOutput {
  Discard,     // stdout and stderr go to /dev/null
  StdoutOnly,  // stdout captured, stderr discarded
  Merged,      // stdout and stderr captured together, in the order written
};

struct ProcessResult {
  int ExitStatus = 0;       // the exit status; 128+signal when killed by a signal
  std::string Output;       // captured output (empty when discarded)
  int Signal = 0;           // the signal that ended the program; 0 when it exited
  bool CoreDumped = false;  // killed by Signal and left a core dump
  // Signalled because it was still running at its time limit, and then did not exit with status 0
  // (it died of the SIGTERM or the SIGKILL, or exited with a failure).
  bool TimedOut = false;
  bool Stopped = false;  // the same, signalled because the agent is stopping (see below)
};

// How long a program may run by default: far beyond a sing-box check or a service restart (systemd
// itself gives a start 90 s), short enough that a hang ends.
inline constexpr std::chrono::milliseconds kProcessTimeLimit = std::chrono::minutes(3);
// How long a program signalled with SIGTERM (at its limit or at a stop) has to end before its
// process group gets SIGKILL: enough for systemctl or a script to clean up.
inline constexpr std::chrono::milliseconds kProcessTermGrace = std::chrono::seconds(2);

// Runs argv. A program still running after timeLimit gets SIGTERM, sent to its process group, and
// SIGKILL to the group kProcessTermGrace later, or as soon as the program itself has ended (so what
// it started dies too); TimedOut is then set. Output written until then is kept, and once the
// program has ended, output still held open by a program it left behind is read for at most one
// more second. An error only when the program cannot be started: "exec: no command" (empty argv or
// name), "exec: \"name\": executable file not found in $PATH" (a bare name not found or not
// executable on PATH), "fork/exec /path: permission denied" (a path with a slash). A program that
// ran and failed is a success with its non-zero ExitStatus. Safe to call from several threads. When
// the calling thread's bound stop token (stop.h) is set while the program runs, it is ended the
// same way at once (Stopped set) and its output dropped. The call returns at the latest about
// timeLimit + kProcessTermGrace + 1 s after it began, or kProcessTermGrace + 1 s after a stop
// (barring a program stuck in the kernel, which not even SIGKILL ends).
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output,
                                 std::chrono::milliseconds timeLimit = kProcessTimeLimit);

// The text of a failed run as callers report it: "exit status N", or for a program ended by a
// signal "signal: killed" ("signal: segmentation fault (core dumped)").
std::string exitStatusText(const ProcessResult& result);
// "exit status N" for a plain exit status (use the overload above when a signal may have ended the
// program: 128+signal alone cannot tell the two apart).
std::string exitStatusText(int exitStatus);

// "time limit of 180 s reached": the ending of the failure text of a program killed at timeLimit
// (whole seconds, or a decimal fraction of one: "time limit of 0.25 s reached").
std::string timeLimitText(std::chrono::milliseconds timeLimit);

// Runs argv and reports a non-zero exit as an error carrying exitStatusText, or timeLimitText for a
// program killed at its time limit, kStoppedText for one killed by a stop request (output
// discarded); a program that cannot be started gives
// runProcess's error.
Result<> runCommand(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeLimit = kProcessTimeLimit);

// runCommand's verdict on a finished run of a program given timeLimit (for runners of their own).
Result<> commandOutcome(const Result<ProcessResult>& run, std::chrono::milliseconds timeLimit);

}  // namespace kerv
