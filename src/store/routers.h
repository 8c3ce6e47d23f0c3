// The client routers (table routers): the listing, the router's own registration, and the stamps
// of a router's last contact (its time and address).
//
// Every function takes the database it works on and returns SQLite's error text unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace kerv {

// One client router.
struct Router {
  std::string ID;
  std::string Name;
  Time LastSeen;         // zero time when NULL
  std::string LastIP;    // empty when NULL
  std::string Metadata;  // empty when NULL
};

// Every router in table order; a row with a NULL id or name, or an unreadable last_seen, is left
// out.
Result<std::vector<Router>> listRouters(Db& db);
// Inserts or replaces a router whole, stamped as seen now from lastIP.
Result<> saveRouter(Db& db, std::string_view id, std::string_view name, std::string_view lastIP,
                    std::string_view metadata);
// Stamps a router's last contact: now, from lastIP (no error when there is no such router).
Result<> touchRouter(Db& db, std::string_view id, std::string_view lastIP);
// The number of distinct router ids.
Result<int64_t> countRouters(Db& db);

}  // namespace kerv
