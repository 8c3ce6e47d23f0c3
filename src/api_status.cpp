// Placeholder until this area is built.
#include "api.h"

namespace kerv {

// Answers the metrics, health and server information requests with a fixed 501 error, so even
// healthCheckHandler reports failure here, whatever the service's state.
ApiResponse getCurrentMetricsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getMetricsHistoryHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse healthCheckHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getServerInfoHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }


}  // namespace kerv
