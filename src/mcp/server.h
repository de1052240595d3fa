// Our MCP server library: JSON-RPC 2.0 over a pair of file descriptors (one
// message per line each way), the MCP lifecycle, the tool and prompt
// registries and the tool-call conventions (argument validation against the
// schema derived from the input record, decoding, error results).
//
// Threads: Serve reads lines in order on the calling thread; "initialize"
// and notifications are handled before the next line is read; every other
// request runs on a worker of its own. Replies go out whole, one line each,
// through one mutex-guarded writer. Register tools and prompts before Serve.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "json/json.h"
#include "mcp/record.h"
#include "mcp/validate.h"

namespace korvi::mcp {

inline constexpr std::size_t kMaxLine = 64u * 1024 * 1024;

struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};

struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
};

// A tool result: text content items, optionally marked as an error.
struct ToolResult {
  std::vector<std::string> texts;
  bool isError = false;
};

// One text item holding `text`.
ToolResult Text(std::string text);
// One text item holding `v` written as JSON indented by two spaces.
ToolResult TextResult(const json::Ordered& v);
ToolResult TextResult(const json::Value& v);

struct CallContext {
  CancelToken cancel;
};

template <class In>
using ToolHandler = std::function<Result<ToolResult>(const CallContext&, const In&)>;

struct PromptInfo {
  std::string name;
  std::string title;
  std::string description;
};

struct PromptMessage {
  std::string role;
  std::string text;
};

struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

using PromptHandler = std::function<Result<PromptResult>(const json::Value& arguments)>;

class Server {
 public:
  Server(Implementation impl, std::string instructions);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  template <class In>
  void AddTool(ToolInfo info, const Record<In>& record, ToolHandler<In> handler) {
    auto call = [record, handler = std::move(handler)](
                    const CallContext& ctx, const json::Value& args) -> Result<ToolResult> {
      auto in = record.Decode(args);
      if (!in) return std::unexpected(in.error());
      return handler(ctx, *in);
    };
    AddErasedTool(std::move(info), record.Schema(), std::move(call));
  }

  void AddPrompt(PromptInfo info, PromptHandler handler);

  // Serves until `in` reaches end of file, then cancels network work in
  // flight, waits for every request to finish and returns.
  Result<void> Serve(int in, int out);

  // Names of the registered tools in registration order (for tests).
  std::vector<std::string> ToolNames() const;

  using ErasedCall = std::function<Result<ToolResult>(const CallContext&, const json::Value&)>;

 private:
  void AddErasedTool(ToolInfo info, json::Ordered schema, ErasedCall call);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::mcp
