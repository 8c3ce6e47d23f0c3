// Keys of the configuration file that the decoder does not know. parseConfig ignores them, so a
// misspelt key silently falls back to its default (a misspelt `port` picks a random port); the
// operator's configuration check reports them instead.
#pragma once

#include <string>
#include <vector>

namespace kerv {

// Every mapping key of the YAML text, at any level, that no section or record of the
// configuration has, as "<dotted path> (line N)": "server.prot (line 3)". Text that does not
// parse gives none (parseConfig reports that error).
std::vector<std::string> unknownConfigKeys(const std::string& yamlText);

}  // namespace kerv
