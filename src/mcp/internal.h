// Shared inside the MCP library: the server's registries and state, the
// JSON-RPC error codes, and what a method answers. server.cpp holds the MCP
// methods, rpc.cpp the JSON-RPC layer, transport.cpp the lines in and out.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"

namespace korvi::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A failure of a request, answered as a JSON-RPC error.
struct RpcError {
  int code;
  std::string message;
};

// What a method answers: a JSON value, or a tool result that is written
// straight into the reply.
struct Reply {
  Reply(json::Ordered v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Reply(ToolResult r) : tool(std::move(r)) {}      // NOLINT
  json::Ordered value;
  std::optional<ToolResult> tool;
};
using RpcResult = std::expected<Reply, RpcError>;

struct Server::Impl {
  Implementation impl;
  std::string instructions;
  struct Tool {
    ToolInfo info;
    json::Ordered schema;
    ErasedCall call;
  };
  std::vector<Tool> tools;  // registration order
  struct Prompt {
    PromptInfo info;
    PromptHandler handler;
  };
  std::vector<Prompt> prompts;
  std::chrono::milliseconds endGrace{10000};
  ServeLimits limits;

  // Serving state.
  std::mutex mu;
  bool initialized = false;
  std::string logLevel = "info";

  RpcResult Initialize(const json::Value& params);
  // Runs a method other than "initialize"; `params` may be moved from.
  RpcResult Handle(const std::string& method, json::Value& params, const CallContext& ctx);
  // Whether the request is a call of a network tool.
  bool IsNetworkCall(std::string_view method, const json::Value& params) const;
  // The error for a request other than "ping" before "initialize".
  std::optional<RpcError> CheckInitialized(std::string_view method);

 private:
  RpcResult ListTools(const json::Value& params);
  RpcResult CallTool(json::Value& params, const CallContext& ctx);
  RpcResult ListPrompts(const json::Value& params);
  RpcResult GetPrompt(const json::Value& params);
  RpcResult SetLevel(const json::Value& params);
};

}  // namespace korvi::mcp
