// Placeholder until this area is built.
#include "api.h"

namespace kerv {

// Answers the user and sing-box configuration requests with a fixed 501 error, whatever the
// request holds. Nothing is parsed or stored, so creating or deleting a user and reloading the
// configuration have no effect here.
ApiResponse createUserHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse deleteUserHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getUsersHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getSingBoxConfigHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse reloadConfigHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }
ApiResponse getRouterConfigHandler(const ApiRequest&) { return errorResponse(501, "not implemented"); }


}  // namespace kerv
