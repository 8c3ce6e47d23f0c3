// Placeholder until this area is built.
#include "api.h"

namespace kerv {

// Answers the batch update, router and synchronisation requests with a fixed 501 error. No body is
// decoded, no router record is saved and neither sync handler starts a synchronisation.
ApiResponse batchUpdateUsersHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getRoutersHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse updateRouterHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse forceSyncHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse syncTriggerHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }


}  // namespace kerv
