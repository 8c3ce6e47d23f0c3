// Placeholder until this area is built.
#include "api.h"

namespace kerv {

// Answers every traffic statistics request with a fixed 501 error; pushStatsHandler drops the
// pushed rows without decoding them. These functions take only the request, so they are overloads
// distinct from the handlers of the same names in src/api/stats.cpp, which also take an
// ApiContext.
ApiResponse getUserTrafficHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getTopDomainsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse pushStatsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getKeyStatsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getKeyDomainsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getServerStatsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getTopUsersHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getAllKeysMonthlyStatsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getKeyMonthlyStatsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }


}  // namespace kerv
