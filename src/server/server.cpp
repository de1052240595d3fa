// The template server's assembly: the MCP server with its identity, the
// tool description suffix, the workspace held for calls and its registration
// of every tool.
#include "server/server.h"

#include <utility>

#include "server/instructions.h"

namespace korvi::server {

// Assembles the server. NewServer fills in the Config defaults and builds the workspace from them,
// then creates the editor client and the MCP server. Only after that does it register the tools
// and the prompt, whose handlers read these members. The workspace pointer is the one member
// replaced after startup, under wsMu_.
const char* const kDescriptionSuffix =
    "本服务管理模板根目录内的文件（路径以 / 开头、禁止越界，写操作受扩展名白名单约束），"
    "并可登录业务服务器（JWT）后预览渲染与上传模板。模板语法见 MCP 初始化说明（instructions）。";

mcp::Implementation Identity() { return {"plenora", "plenora 模板生成器", "0.1.0"}; }

Result<std::unique_ptr<Server>> Server::NewServer(std::shared_ptr<config::Config> cfg) {
  if (!cfg) cfg = config::Config::NewConfig();
  cfg->ApplyDefaults();
  const config::Settings s = cfg->Get();
  auto ws = workspace::Workspace::New(s.TemplateDir, s.Extensions, s.MaxUpload);
  if (!ws) return std::unexpected(ws.error());

  // The constructor is private, so std::make_unique cannot reach it; plain `new` is used here
  // instead.
  std::unique_ptr<Server> srv(new Server());
  srv->cfg_ = cfg;
  srv->ws_ = std::move(*ws);
  srv->cli_ = std::make_unique<editor::Client>(cfg);
  srv->mcp_ = std::make_unique<mcp::McpServer>(Identity(), InstructionsText());
  srv->RegisterTools();
  srv->RegisterPrompt();
  return srv;
}

std::shared_ptr<const workspace::Workspace> Server::Workspace() const {
  std::lock_guard lock(wsMu_);
  // The caller gets its own shared pointer, which keeps a workspace alive after SetWorkspace has
  // replaced it.
  return ws_;
}

void Server::SetWorkspace(std::shared_ptr<const workspace::Workspace> ws) {
  std::lock_guard lock(wsMu_);
  ws_ = std::move(ws);
}

void Server::RegisterTools() {
  RegisterWorkspaceTools();
  RegisterEditorTools();
}

void Server::RegisterPrompt() {
  mcp_->AddPrompt(
      {"template_authoring_guide", "plenora 模板编写指南",
       "plenora 的模板语法、可用边界与文件能力说明，用于指导 AI 生成模板。"},
      [](const json::Value&) -> Result<mcp::PromptResult> {
        return mcp::PromptResult{"plenora 模板编写指南", {{"user", InstructionsText()}}};
      });
}

}  // namespace korvi::server
