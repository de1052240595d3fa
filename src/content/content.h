// The content tools: one content client over the business server's content
// API under a fixed base path, and the nine tools bound to it.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "mcp/server.h"

namespace korvi::content {

// Registers the nine content tools on `mcp`, reading the server address and
// the token from the shared settings `cfg`, with the content base path of the
// connection mode ("/api/mcp/v1" or "/api/tenant/v1").
void RegisterContentTools(mcp::McpServer& mcp, std::shared_ptr<config::Config> cfg,
                          const std::string& basePath);

}  // namespace korvi::content
