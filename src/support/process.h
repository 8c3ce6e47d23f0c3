// Running outside programs: an argument vector executed without a shell (the program is looked up
// on PATH when its name has no slash), standard input empty, output captured or discarded. No time
// limit: the call waits until the program ends.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace kerv {

enum class ProcessOutput {
  Discard,     // stdout and stderr go to /dev/null
  StdoutOnly,  // stdout captured, stderr discarded
  Merged,      // stdout and stderr captured together, in the order written
};

struct ProcessResult {
  int ExitStatus = 0;  // the exit status; 128+signal when killed by a signal
  std::string Output;  // captured output (empty when discarded)
};

// Runs argv. An error only when the program cannot be started (empty argv or name, not found, not
// executable): "exec: \"name\": executable file not found in $PATH" or similar. A program that ran
// and failed is a success with its non-zero ExitStatus.
Result<ProcessResult> runProcess(const std::vector<std::string>& argv, ProcessOutput output);

// The text of a failed run as callers report it: "exit status N" (or "signal: killed").
std::string exitStatusText(int exitStatus);

// Runs argv and reports a non-zero exit as an error carrying exitStatusText (output discarded).
Result<> runCommand(const std::vector<std::string>& argv);

}  // namespace kerv
