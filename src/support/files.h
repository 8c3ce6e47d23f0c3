// File helpers for everything the agent writes: whole-file reads and atomic replacement (a
// temporary file in the same directory, written, flushed and renamed over the target), so a crash
// or a full disk never leaves a half-written file.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kerv {

// Reads the whole file. Errors carry the system's reason: "open <path>: no such file or directory".
Result<std::string> readFile(const std::string& path);

// What a write does with a symbolic link found at its path.
enum class AtLink {
  // The link itself is replaced by a regular file; whatever it points at is never written. For
  // every file whose directory someone else might plant a link in.
  Replace,
  // The link stays and the file it points at is replaced (a dangling link is replaced itself).
  // Only for a link the operator made on purpose, such as sing-box's configuration file.
  Follow,
};

// Replaces path atomically with content: a temporary "<file>.tmp-XXXXXX" beside the file replaced
// is written, flushed, given a mode and renamed over it. The file replaced is path itself, or with
// AtLink::Follow the target of a link at path. A regular file replaced keeps its mode and owner;
// anything else (a link replaced, no file) gives newMode, exactly, whatever the umask, owned by the
// caller. The directory must exist. On any failure the temporary is removed and the previous file
// is left untouched; errors read "open <path>: permission denied", "write <path>: no space left on
// device", ...
Result<> writeFileAtomic(const std::string& path, std::string_view content, mode_t newMode = 0644,
                         AtLink atLink = AtLink::Replace);

// Removes what replacements of the files at paths left when the process was killed mid-write: the
// regular files beside each path named as writeFileAtomic's temporaries of it ("<file>.tmp-" and
// six letters or digits). Nothing else goes: a link or anything but a regular file under such a
// name, or any other name, stays. Returns how many were removed; a directory that cannot be read
// removes nothing.
size_t removeStaleTemporariesOf(std::span<const std::string> paths);

// Creates a directory and its parents (mode applies to the ones created); existing ones are fine.
Result<> makeDirs(const std::string& path, mode_t mode = 0755);

// True when path names an existing file or directory (symbolic links followed).
bool fileExists(const std::string& path);

// The system's reason for an errno value in lower case, as Go words it: "no such file or
// directory".
std::string errnoMessage(int err);

}  // namespace kerv
