// File helpers for everything the agent writes: whole-file reads and atomic replacement (a
// temporary file in the same directory, written, flushed and renamed over the target), so a crash
// or a full disk never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace kerv {

// Reads the whole file. Errors carry the system's reason: "open <path>: no such file or directory".
Result<std::string> readFile(const std::string& path);

// Replaces path atomically with content: a temporary "<path>.tmp-XXXXXX" in the same directory is
// written, flushed, given the existing file's mode and owner (or newMode, exactly, for a new file)
// and renamed over path. A symbolic link at path stays and its target is replaced. The directory
// must exist. On any failure the temporary is removed and the previous file is left untouched;
// errors read "open <path>: permission denied", "write <path>: no space left on device", ...
Result<> writeFileAtomic(const std::string& path, std::string_view content, mode_t newMode = 0644);

// Creates a directory and its parents (mode applies to the ones created); existing ones are fine.
Result<> makeDirs(const std::string& path, mode_t mode = 0755);

// True when path names an existing file or directory (symbolic links followed).
bool fileExists(const std::string& path);

// The system's reason for an errno value in lower case, as Go words it: "no such file or
// directory".
std::string errnoMessage(int err);

}  // namespace kerv
