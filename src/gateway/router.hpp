#pragma once
// Every route of the HTTP API with its handler, over one gateway state.

#include <memory>

#include "gateway/gateway_state.hpp"
#include "platform/http/server.hpp"

namespace vorn::gateway {

std::shared_ptr<http::RequestHandler> build_router(GatewayState state);

}  // namespace vorn::gateway
