// The process runner's seams, for tests of the paths a healthy machine never takes: a kernel or a
// seccomp filter that refuses pidfd_open, and a short grace between SIGTERM and SIGKILL. Production
// code calls runProcess (process.h), which uses the defaults.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/process.h"

namespace kerv {

// pidfd_open(2): a descriptor that becomes readable when pid ends, or -1 with errno set.
int systemPidfdOpen(pid_t pid);

struct ProcessSupervision {
  // When it fails, the runner polls for the program's end (waitid, WNOHANG) every few milliseconds.
  int (*PidfdOpen)(pid_t pid) = systemPidfdOpen;
  std::chrono::milliseconds TermGrace = kProcessTermGrace;
};

// runProcess with the given seams.
Result<ProcessResult> runProcessSupervised(const std::vector<std::string>& argv,
                                           ProcessOutput output,
                                           std::chrono::milliseconds timeLimit,
                                           const ProcessSupervision& supervision);

}  // namespace kerv
