// Our MCP server library: JSON-RPC 2.0 over standard input and output (one
// message per line each way) or Streamable HTTP (http_transport.h), the MCP
// lifecycle, the tool and prompt registries and the tool-call conventions
// (argument validation against the schema derived from the input record,
// decoding, error results).
//
// Two protocol eras: a request whose _meta names the protocol version
// 2026-07-28 is served statelessly under it; any other follows the legacy
// lifecycle that "initialize" opens (2024-11-05 to 2025-11-25).
//
// Threads: Serve reads lines in order on the calling thread; "initialize",
// "ping", "server/discover" and notifications are handled before the next
// line is read; every other request runs on a bounded pool of workers, calls
// of network tools on a pool of their own, so that a call to a slow business
// server never holds up a file call (each pool: twice the hardware threads,
// at least 4; beyond that requests wait their turn in a bounded queue).
// While the local queue is full, reading stops until it drains; a network
// call finding its queue full is refused at once. Replies go out one line
// each through one mutex-guarded output, a long one in chunks. Register
// tools and prompts before Serve.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/progress.h"
#include "base/result.h"
#include "json/json.h"
#include "mcp/record.h"
#include "mcp/validate.h"

namespace korvi::mcp {

struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};

// What a tool's calls wait on: local files only, or the network (the
// business server, up to its time-out). Each kind runs on its own workers.
enum class ToolKind { kLocal, kNetwork };

struct ToolInfo {
  std::string name;
  std::string title;
  std::string description;
  ToolKind kind = ToolKind::kLocal;
};

// The bounds of serving, for each kind of call: the workers, and the queue
// of requests that wait for one, in requests and in bytes of their lines (an
// empty queue takes one request of any size).
struct ServeLimits {
  std::size_t localWorkers = 0;    // 0: twice the hardware threads, at least 4
  std::size_t networkWorkers = 0;  // 0: the same
  std::size_t queued = 1024;
  std::size_t queuedBytes = std::size_t{64} << 20;
  // The least time between two progress notifications of one request.
  std::chrono::milliseconds progressInterval = Progress::kInterval;
};

// Writes a text piece by piece: calls `put` with consecutive pieces of the
// text, each ending on a character boundary.
using TextPut = std::function<void(std::string_view piece)>;
using TextStream = std::function<void(const TextPut& put)>;

// A tool result: text content items, optionally marked as an error. A value
// set in `json` is one more text item, before `texts`: the value written as
// JSON indented by two spaces, straight into the reply (never held as text).
// A `stream` is one more text item after `json`, written by the stream
// straight into the reply as it produces it (a long listing is never held
// whole).
struct ToolResult {
  std::vector<std::string> texts;
  bool isError = false;
  std::variant<std::monostate, json::Ordered, json::Value> json;
  TextStream stream;
};

// One text item holding `text`.
ToolResult TextResult(std::string text);
// A JSON value is JsonResult's (it would otherwise be taken as its text).
template <class J>
requires std::same_as<std::remove_cvref_t<J>, json::Ordered> ||
    std::same_as<std::remove_cvref_t<J>, json::Value>
        ToolResult TextResult(J&& v)
= delete;
// One text item holding `v` (a json::Ordered or a json::Value) written as
// JSON indented by two spaces; pass an rvalue to move a large value in
// instead of copying it.
template <class J>
requires std::same_as<std::remove_cvref_t<J>, json::Ordered> ||
    std::same_as<std::remove_cvref_t<J>, json::Value>
        ToolResult JsonResult(J&& v) {
  ToolResult r;
  r.json.emplace<std::remove_cvref_t<J>>(std::forward<J>(v));
  return r;
}

// What a call may use beside its arguments: its cancellation, and the
// progress of a long operation, which goes to the client when it asked for
// it (a modern-era request with a progress token) and nowhere otherwise.
struct CallContext {
  CancelToken cancel;
  Progress progress;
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

class HttpServer;

class McpServer {
 public:
  McpServer(Implementation impl, std::string instructions);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  template <class In>
  void AddTool(ToolInfo info, const Record<In>& record, ToolHandler<In> handler) {
    auto call = [record, handler = std::move(handler)](const CallContext& ctx,
                                                       json::Value& args) -> Result<ToolResult> {
      auto in = record.Decode(std::move(args));
      if (!in) return std::unexpected(in.error());
      return handler(ctx, *in);
    };
    AddErasedTool(std::move(info), record.Schema(), std::move(call));
  }

  void AddPrompt(PromptInfo info, PromptHandler handler);

  // For a session whose start failed and that stays up to say why: from now
  // on the instructions are `instructions`, and every tools/call, whatever
  // tool and arguments it names, gets an error result holding `reason`.
  // Call before Serve.
  void RefuseCalls(std::string instructions, std::string reason);

  // Serves until `in` reaches end of file, then cancels network calls (in
  // flight and queued), lets the requests already read run to their end in
  // order and returns. When no request has finished for the grace period
  // (a call that blocks), serving returns anyway: what still runs is left
  // behind and the replies of it and of the requests still queued are
  // dropped.
  Result<void> Serve(int in, int out);

  // The grace period at the end of input; 10 seconds unless set.
  void SetEndGrace(std::chrono::milliseconds grace);

  // Workers and queues (for tests and tuning); the defaults unless set.
  void SetLimits(const ServeLimits& limits);

  // Names of the registered tools in registration order (for tests).
  std::vector<std::string> ToolNames() const;

  // Arguments are handed over to be moved from.
  using ErasedCall = std::function<Result<ToolResult>(const CallContext&, json::Value&)>;

  struct Impl;  // the library's own (mcp/internal.h)

 private:
  friend class HttpServer;  // serves the same registries over HTTP
  void AddErasedTool(ToolInfo info, json::Ordered schema, ErasedCall call);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::mcp
