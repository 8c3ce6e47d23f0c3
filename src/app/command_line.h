// The agent's command line. Only argument 1 counts, and only when it is exactly one of the
// switches; any other argument list (a variant such as "--version=1" or "-help" included) starts
// the agent, as a service manager's command line always does. The operator's switches answer
// without touching the database, the panel, sing-box or systemctl, and bind nothing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/error.h"

namespace kerv {

enum class Command { RunAgent, GenerateRealityKeys, Version, Help, CheckConfig };

Command commandOf(int argc, const char* const* argv);

// "kerv-agent 1.1.0"
std::string versionText();
// The switches, the configuration path and where the README is installed.
std::string usageText();

// Loads and decodes the configuration at path as start-up does, then checks what start-up would
// only find later: the panel URL's scheme, the port, the TLS files when set. Returns the warnings
// ("Warning: ..." lines: unknown keys, an empty server_id, an empty or zero port), or the first
// error (the read or decoding error as loadConfig words it, else "<key>: <cause>").
Result<std::vector<std::string>> checkConfigFile(const std::string& path);

// --check-config: the warnings and "configuration OK" on out and status 0, or "Failed to load
// config:" and the error on err and status 1.
int runConfigCheck(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace kerv
