// The tool server: the shared Config, the current Workspace, the editor
// client and the MCP server object, with the thirteen template and editor
// tools and the template-authoring prompt.
// Thread-safety: tool calls run concurrently. The current workspace is read
// once at the start of a call (Workspace()) and replaced as a whole by
// `configure` (SetWorkspace); the Config guards itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "editor/client.h"
#include "mcp/server.h"
#include "workspace/workspace.h"

namespace korvi::server {

// The shared suffix of every template and editor tool description.
extern const char* const kDescriptionSuffix;

// The server identity that the reply to initialize names.
mcp::Implementation Identity();

class Server {
 public:
  // Applies the defaults to `cfg` (a fresh default record when null), builds
  // the workspace (creating the template root), the editor client and the
  // MCP server, and registers the tools and the prompt.
  static Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg);

  // Serves MCP over standard input and output until the client closes it.
  Result<void> Run() { return mcp_->Serve(0, 1); }

  const std::shared_ptr<config::Config>& Config() const { return cfg_; }
  mcp::McpServer& MCP() { return *mcp_; }

  std::shared_ptr<const workspace::Workspace> Workspace() const;
  void SetWorkspace(std::shared_ptr<const workspace::Workspace> ws);

  // When set, `configure` refuses to move the template root or the business
  // server's address (serving over HTTP: whoever holds the token must not
  // point the files, or the stored password, elsewhere).
  void LockLocation(bool locked) { locationLocked_ = locked; }
  bool LocationLocked() const { return locationLocked_; }

 private:
  Server() = default;
  void RegisterTools();
  void RegisterPrompt();
  void RegisterWorkspaceTools();
  void RegisterEditorTools();

  std::shared_ptr<config::Config> cfg_;
  mutable std::mutex wsMu_;
  std::shared_ptr<const workspace::Workspace> ws_;
  std::unique_ptr<editor::Client> cli_;
  std::unique_ptr<mcp::McpServer> mcp_;
  bool locationLocked_ = false;  // set before serving
};

}  // namespace korvi::server
