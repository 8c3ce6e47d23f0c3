// Placeholder until this area is built.
#include "singbox.h"

namespace kerv {

Result<> regenerateSingBoxConfig() { return {}; }
std::string detectDNSStrategy() { return "ipv4_only"; }
Result<std::string> generateRouterConfig(const std::string& routerID) {
  return fail("no active user for router " + routerID);
}

}  // namespace kerv
