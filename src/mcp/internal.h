// Shared inside the MCP library: the server's registries and state, and what
// a method answers. jsonrpc.h is the JSON-RPC layer (jsonrpc.cpp the connection,
// envelope.cpp the message reader, transport.cpp the lines in and out);
// methods.cpp the method table and the eras; server.cpp the MCP methods;
// era.cpp what the modern era adds.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"
#include "mcp/server.h"
#include "mcp/workers.h"

namespace korvi::mcp {

using rpc::kInternalError;
using rpc::kInvalidParams;
using rpc::kInvalidRequest;
using rpc::kMethodNotFound;
using rpc::kParseError;

// A failure of a request, answered as a JSON-RPC error.
using RpcError = rpc::Error;

// What a method answers: a JSON value, or a tool result that is written
// straight into the reply.
struct Reply {
  Reply(json::Ordered v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Reply(ToolResult r) : tool(std::move(r)) {}      // NOLINT
  json::Ordered value;
  std::optional<ToolResult> tool;
};
using RpcResult = std::expected<Reply, RpcError>;

// The _meta of a request that names its protocol version (a modern-era
// request), or null.
const json::Value* ModernMeta(const json::Value& params);

// The legacy lifecycle of one client: a stdio connection, or one session
// over HTTP. Guarded by its mutex.
struct Lifecycle {
  std::mutex mu;
  bool initialized = false;
  std::string version;  // the revision "initialize" settled
  std::string logLevel = "info";
};

struct McpServer::Impl {
  Implementation identity;
  std::string instructions;
  std::optional<std::string> refusal;  // RefuseCalls' reason
  // What every modern result carries, as the members written after a tool
  // result's own: ,"resultType":"complete","_meta":{server identity}.
  std::string modernTail;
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

  // The workers of stdio serving, kept from one connection to the next
  // (made at the first, remade when the limits change); a second connection
  // served at the same time gets workers of its own. Last, so that they
  // finish before the rest goes.
  std::mutex serveMu;
  std::unique_ptr<Workers> workers;

  void SetIdentity(Implementation id);
  // Whether a tools/call request names a network tool (its calls run on
  // workers of their own).
  bool IsNetworkCall(const json::Value& params) const;

  // The methods; `params` may be moved from.
  RpcResult Initialize(const json::Value& params, Lifecycle& life);
  RpcResult ListTools(const json::Value& params);
  RpcResult CallTool(json::Value& params, const CallContext& ctx);
  RpcResult ListPrompts(const json::Value& params);
  RpcResult GetPrompt(const json::Value& params);
  RpcResult SetLevel(const json::Value& params, Lifecycle& life);
  RpcResult Discover() const;
  // Acknowledges a subscriptions/listen request, which then stays open.
  void Listen(rpc::Responder& r, const json::Value& params);

  // The legacy error for a request before "initialize".
  static std::optional<RpcError> CheckInitialized(std::string_view method, Lifecycle& life);
  // The error for a modern request whose _meta is unusable.
  std::optional<RpcError> CheckModernMeta(const json::Value& meta) const;
  // Adds the members of a modern result (and the cache hints).
  void Decorate(json::Ordered& result, bool cacheable) const;
};

// The method table for one client with a lifecycle of its own, which puts
// requests on `workers` (methods.cpp).
std::shared_ptr<rpc::Handler> NewDispatcher(McpServer::Impl& s, Workers& workers);
// Workers with the bounds the server was given.
std::unique_ptr<Workers> NewWorkers(const McpServer::Impl& s);

}  // namespace korvi::mcp
