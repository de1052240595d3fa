// The MCP methods: the legacy lifecycle, the tool and prompt registries and
// lists, the tool-call conventions (argument checks, validation, decoding,
// error results) and logging levels.
#include "mcp/server.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "mcp/internal.h"

namespace korvi::mcp {
namespace {

// The nesting depth of a value (a scalar is 0, [] is 1), without recursion.
std::size_t Depth(const json::Value& root) {
  // Finds the deepest structured level with an explicit stack of value and depth pairs, so very
  // deep input does not recurse once per level; for {"a":[1]}, the object at depth 0 makes max 1,
  // the array at depth 1 makes max 2, and the scalar 1 adds nothing.
  std::size_t max = 0;
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    // A scalar adds no level; a structured value reached at depth d makes the nesting at least d +
    // 1.
    if (!v->is_structured()) continue;
    max = std::max(max, d + 1);
    for (const auto& e : *v) stack.emplace_back(&e, d + 1);
  }
  return max;
}

// An input quoted in a message, bounded in size.
std::string QuoteInput(std::string_view s) { return korvi::Quote(json::Excerpt(s)); }

}  // namespace

ToolResult TextResult(std::string text) {
  ToolResult r;
  r.texts.push_back(std::move(text));  // moved, not copied through a list
  return r;
}

// impl_ is created in the initializer list, before SetIdentity and the instructions are stored
// into it.
McpServer::McpServer(Implementation impl, std::string instructions) : impl_(std::make_unique<Impl>()) {
  impl_->SetIdentity(std::move(impl));
  impl_->instructions = std::move(instructions);
}

McpServer::~McpServer() = default;

void McpServer::AddErasedTool(ToolInfo info, json::Ordered schema, ErasedCall call) {
  // Names are not checked for duplicates: ListTools lists every entry, and CallTool takes the last
  // one with a matching name.
  impl_->tools.push_back({std::move(info), std::move(schema), std::move(call)});
}

void McpServer::AddPrompt(PromptInfo info, PromptHandler handler) {
  impl_->prompts.push_back({std::move(info), std::move(handler)});
}

void McpServer::RefuseCalls(std::string instructions, std::string reason) {
  // From here on, CallTool answers with this reason before looking at its params; Initialize
  // reports the new instructions.
  impl_->instructions = std::move(instructions);
  impl_->refusal = std::move(reason);
}

void McpServer::SetEndGrace(std::chrono::milliseconds grace) {
  // Under serveMu the setting changes and workers is reset in the same step, so no pool made under
  // the old grace is kept alongside the new one.
  std::lock_guard lock(impl_->serveMu);
  impl_->endGrace = grace;
  impl_->workers.reset();
}

void McpServer::SetLimits(const ServeLimits& limits) {
  // Under serveMu, as in SetEndGrace: the limits and the reset of workers change together.
  std::lock_guard lock(impl_->serveMu);
  impl_->limits = limits;
  impl_->workers.reset();
}

std::vector<std::string> McpServer::ToolNames() const {
  std::vector<std::string> names;
  // Registration order, unlike ListTools, which sorts by name.
  for (const auto& t : impl_->tools) names.push_back(t.info.name);
  return names;
}

namespace {

// The params of the methods, decoded as tool arguments are: a member of
// another kind fails, null leaves it empty. Each method answers a failure
// with an error of its own.
struct ListParams {
  std::string cursor;
};
struct InitializeParams {
  std::string protocolVersion;
};
struct CallParams {
  std::string name;  // a missing or null name is the empty name, which no tool has
  AnyValue arguments;
};
struct LevelParams {
  std::string level;
};

const Record<ListParams>& ListRecord() {
  // The cursor defaults to empty, the only value CheckCursor accepts.
  static const auto r = Record<ListParams>().Field("cursor", &ListParams::cursor, kOptional, "");
  return r;
}
const Record<InitializeParams>& InitializeRecord() {
  static const auto r = Record<InitializeParams>().Field(
      "protocolVersion", &InitializeParams::protocolVersion, kRequired, "");
  return r;
}
const Record<CallParams>& CallRecord() {
  static const auto r = Record<CallParams>()
                            .Field("name", &CallParams::name, kRequired, "")
                            .Field("arguments", &CallParams::arguments, kOptional, "");
  return r;
}
const Record<LevelParams>& LevelRecord() {
  static const auto r = Record<LevelParams>().Field("level", &LevelParams::level, kRequired, "");
  return r;
}

// Lists have no pages: only the start (no cursor) is known.
std::optional<RpcError> CheckCursor(const json::Value& params) {
  auto p = ListRecord().Decode(params);
  // {} or {"cursor":""} passes; {"cursor":"abc"}, or a cursor that is not a string, gets the
  // invalid-cursor error.
  if (p && p->cursor.empty()) return std::nullopt;
  return RpcError{kInvalidParams, "invalid cursor"};
}

}  // namespace

RpcResult McpServer::Impl::Initialize(const json::Value& params, Lifecycle& life) {
  // An unknown or unusable version is answered with the newest.
  std::string version(kLatestLegacyRevision);
  // A missing, mistyped or unknown protocolVersion (say "1999-01-01") leaves version at
  // kLatestLegacyRevision; only a revision FindLegacyRevision knows is echoed back.
  if (auto p = InitializeRecord().Decode(params); p && FindLegacyRevision(p->protocolVersion)) {
    version = std::move(p->protocolVersion);
  }
  {
    // initialized and version are written under life.mu, the lock CheckInitialized reads them
    // under.
    std::lock_guard lock(life.mu);
    life.initialized = true;
    life.version = version;
  }
  json::Ordered result = {
      {"protocolVersion", version},
      {"capabilities",
       {{"logging", json::Ordered::object()},
        {"prompts", {{"listChanged", true}}},
        {"tools", {{"listChanged", true}}}}},
      {"serverInfo",
       {{"name", identity.name}, {"title", identity.title}, {"version", identity.version}}},
  };
  // The instructions member is left out entirely when empty.
  if (!instructions.empty()) result["instructions"] = instructions;
  return result;
}

RpcResult McpServer::Impl::ListTools(const json::Value& params) {
  if (auto e = CheckCursor(params)) return std::unexpected(*e);
  // The registry itself is left in registration order; only pointers are sorted, by plain string
  // comparison of names.
  std::vector<const Tool*> sorted;
  for (const auto& t : tools) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(),
            [](const Tool* a, const Tool* b) { return a->info.name < b->info.name; });
  json::Ordered list = json::Ordered::array();
  for (const Tool* t : sorted) {
    json::Ordered item = {{"name", t->info.name}};
    if (!t->info.title.empty()) item["title"] = t->info.title;
    if (!t->info.description.empty()) item["description"] = t->info.description;
    // inputSchema is always present, while title and description appear only when non-empty.
    item["inputSchema"] = t->schema;
    list.push_back(std::move(item));
  }
  return json::Ordered{{"tools", std::move(list)}};
}

RpcResult McpServer::Impl::CallTool(json::Value& params, const CallContext& ctx) {
  // The refusal comes before any params check, so even a malformed call gets an error result here,
  // not an RPC error.
  if (refusal) {
    ToolResult r;
    r.texts.push_back(*refusal);
    r.isError = true;
    return r;
  }
  if (!params.is_object()) return std::unexpected(RpcError{kInvalidParams, "invalid params"});
  // params is moved into the decoded record, so the caller's value must not be used after this.
  auto p = CallRecord().Decode(std::move(params));
  if (!p) return std::unexpected(RpcError{kInvalidParams, "invalid params: missing tool name"});
  const std::string& name = p->name;
  const Tool* tool = nullptr;
  // No break: with duplicate names the last registered tool wins.
  for (const auto& t : tools) {
    if (t.info.name == name) tool = &t;
  }
  // An unknown tool is a JSON-RPC error; every failure after this point becomes an error result
  // (isError) inside a normal reply.
  if (!tool) return std::unexpected(RpcError{kInvalidParams, "unknown tool " + QuoteInput(name)});

  auto errorResult = [](std::string message) {
    ToolResult r;
    r.texts.push_back(std::move(message));
    r.isError = true;
    return r;
  };
  // Missing or null arguments become {}, so a tool whose record has no required fields still
  // validates.
  if (!p->arguments || p->arguments->is_null()) p->arguments = json::Value::object();
  json::Value* args = &*p->arguments;
  // E.g. "arguments": [1] yields an error result built from kArguments' message for a value that
  // should be an object.
  if (!args->is_object()) {
    return errorResult("validating \"arguments\": unmarshaling arguments: " +
                       detail::kArguments.Wrong(*args, "an object", json::Path()).error().message);
  }
  // Nesting is bounded before the schema check; {"a":{"b":1}} has depth 2 and passes while
  // kMaxNesting is at least 2.
  if (Depth(*args) > kMaxNesting) {
    return errorResult(
        "validating \"arguments\": unmarshaling arguments: nesting exceeds the limit of " +
        std::to_string(kMaxNesting) + " levels");
  }
  // The schema check runs on the whole object before the tool's call decodes it.
  if (auto v = Validate(tool->schema, *args); !v) {
    return errorResult("validating \"arguments\": " + v.error().message);
  }
  // The call may move from *args; in AddTool's wrapper a decode failure returns an error, which
  // lands in the next line like a handler's own.
  auto r = tool->call(ctx, *args);
  if (!r) return errorResult(std::move(r.error().message));
  return std::move(*r);
}

RpcResult McpServer::Impl::ListPrompts(const json::Value& params) {
  if (auto e = CheckCursor(params)) return std::unexpected(*e);
  std::vector<const Prompt*> sorted;
  for (const auto& p : prompts) sorted.push_back(&p);
  std::sort(sorted.begin(), sorted.end(),
            [](const Prompt* a, const Prompt* b) { return a->info.name < b->info.name; });
  json::Ordered list = json::Ordered::array();
  for (const Prompt* p : sorted) {
    json::Ordered item = {{"name", p->info.name}};
    if (!p->info.title.empty()) item["title"] = p->info.title;
    if (!p->info.description.empty()) item["description"] = p->info.description;
    list.push_back(std::move(item));
  }
  return json::Ordered{{"prompts", std::move(list)}};
}

RpcResult McpServer::Impl::GetPrompt(const json::Value& params) {
  // Unlike CallTool, the prompt name is read straight from params, not through a record, and there
  // is no refusal or depth check.
  if (!params.is_object()) return std::unexpected(RpcError{kInvalidParams, "invalid params"});
  auto n = params.find("name");
  if (n == params.end() || !n->is_string())
    return std::unexpected(RpcError{kInvalidParams, "invalid params: missing prompt name"});
  const std::string& name = n->get_ref<const std::string&>();
  for (const auto& p : prompts) {
    if (p.info.name != name) continue;
    // Shared for calls that omit arguments; arguments sent as null are passed to the handler as
    // null.
    static const json::Value kEmpty = json::Value::object();
    auto a = params.find("arguments");
    auto r = p.handler(a == params.end() ? kEmpty : *a);
    // A handler failure is an RPC error here, whereas a tool's failure becomes an error result.
    if (!r) return std::unexpected(RpcError{kInvalidParams, r.error().message});
    json::Ordered messages = json::Ordered::array();
    for (const auto& m : r->messages) {
      // Each prompt message becomes one text content item carrying its role.
      messages.push_back({{"role", m.role}, {"content", {{"type", "text"}, {"text", m.text}}}});
    }
    json::Ordered out = json::Ordered::object();
    if (!r->description.empty()) out["description"] = r->description;
    out["messages"] = std::move(messages);
    return out;
  }
  return std::unexpected(RpcError{kInvalidParams, "unknown prompt " + QuoteInput(name)});
}

RpcResult McpServer::Impl::SetLevel(const json::Value& params, Lifecycle& life) {
  // A decode failure and a level outside kLogLevels both fall through to the same error.
  if (auto p = LevelRecord().Decode(params)) {
    for (std::string_view known : kLogLevels) {
      if (p->level == known) {
        std::lock_guard lock(life.mu);
        // The entry of kLogLevels is stored, not the string from params.
        life.logLevel = known;
        return json::Ordered::object();
      }
    }
  }
  return std::unexpected(RpcError{kInvalidParams, "invalid params: unknown logging level"});
}

bool McpServer::Impl::IsNetworkCall(const json::Value& params) const {
  // Anything malformed or unknown counts as a local call; CallTool reports the error later.
  if (!params.is_object()) return false;
  auto n = params.find("name");
  if (n == params.end() || !n->is_string()) return false;
  const std::string& name = n->get_ref<const std::string&>();
  for (const auto& t : tools) {
    // Returns on the first matching name, without a decode or a validation.
    if (t.info.name == name) return t.info.kind == ToolKind::kNetwork;
  }
  return false;
}

std::optional<RpcError> McpServer::Impl::CheckInitialized(std::string_view method,
                                                          Lifecycle& life) {
  // Under the same life.mu that Initialize sets initialized with.
  std::lock_guard lock(life.mu);
  if (life.initialized) return std::nullopt;
  return RpcError{kInvalidRequest,
                  "method " + QuoteInput(method) + " is invalid before initialize"};
}

}  // namespace korvi::mcp
