// The content tools: one content client over the business server's content
// API under a fixed base path, and the nine tools bound to it.
#pragma once

#include <string>

#include "server/server.h"

namespace korvi::content {

// Registers the nine content tools on the server's MCP object, with the
// content base path of the connection mode ("/api/mcp/v1" or "/api/tenant/v1").
void registerContentTools(server::Server& srv, const std::string& basePath);

}  // namespace korvi::content
