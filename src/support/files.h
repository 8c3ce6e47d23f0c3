// File helpers for everything the agent writes: whole-file reads and atomic replacement (a temporary
// file in the same directory, written, flushed and renamed over the target), so a crash or a full
// disk never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace kerv {

// Reads the whole file. Errors carry the system's reason: "open <path>: no such file or directory".
Result<std::string> readFile(const std::string& path);

// Replaces path atomically with content. An existing file keeps its mode and owner; a new file gets
// newMode. The directory must exist. On any failure the previous file is left untouched.
Result<> writeFileAtomic(const std::string& path, std::string_view content, mode_t newMode = 0644);

// Creates a directory and its parents (mode applies to the ones created); existing ones are fine.
Result<> makeDirs(const std::string& path, mode_t mode = 0755);

bool fileExists(const std::string& path);

}  // namespace kerv
