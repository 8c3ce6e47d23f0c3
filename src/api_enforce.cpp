// Placeholder until this area is built.
#include "api.h"

namespace kerv {

// Answers the online status, connection and blocked key requests with a fixed 501 error. The
// request is left unnamed and unread, so unblockKeyHandler lifts no block here.
ApiResponse getOnlineStatusHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getKeysConnectionsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getDebugConnectionsHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getBlockedKeysHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse unblockKeyHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }


}  // namespace kerv
