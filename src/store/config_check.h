// What the configuration file says that the decoder lets pass, for the operator's configuration
// check and start-up's warnings: keys the decoder does not know (parseConfig ignores them, so a
// misspelt `port` picks a random port), keys written twice in one mapping (yaml-cpp keeps both and
// the decoder takes the later), and a database path that start-up could not open.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace kerv {

// Every mapping key of the YAML text, at any level, that no section or record of the
// configuration has, as "<dotted path> (line N)": "server.prot (line 3)". Text that does not
// parse gives none (parseConfig reports that error).
std::vector<std::string> unknownConfigKeys(const std::string& yamlText);

// A mapping key written a second time in the same mapping, at any level.
struct DuplicateConfigKey {
  std::string Path;   // dotted, as "server.port"
  int FirstLine = 0;  // 1-based line of its first appearance
  int Line = 0;       // 1-based line of this further appearance (its value is the one used)
};
// Every further appearance of a key, in the order of the text. Text that does not parse gives
// none (parseConfig reports that error).
std::vector<DuplicateConfigKey> duplicateConfigKeys(const std::string& yamlText);
// "key server.port is written twice (lines 2 and 5)".
std::string describeDuplicate(const DuplicateConfigKey& d);

// What start-up would stop at when it opens the database at path, found without opening or
// creating it: a path that is a directory, a missing directory or one that is not a directory, a
// directory or file the caller may not write (SQLite creates the file and its -wal and -shm files
// beside it), a file that is not a SQLite database. The error names database.path and the path.
// An empty path is no error (SQLite then keeps a private temporary database): the result holds a
// warning for it, otherwise no warnings. ":memory:" is taken as SQLite takes it.
Result<std::vector<std::string>> checkDatabasePath(const std::string& path);

}  // namespace kerv
