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

const char* const kLatestVersion = "2025-11-25";
const char* const kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
const char* const kLevels[] = {"debug", "info",     "notice", "warning",
                               "error", "critical", "alert",  "emergency"};

// The nesting depth of a value (a scalar is 0, [] is 1), without recursion.
std::size_t Depth(const json::Value& root) {
  std::size_t max = 0;
  std::vector<std::pair<const json::Value*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    max = std::max(max, d + 1);
    for (const auto& e : *v) stack.emplace_back(&e, d + 1);
  }
  return max;
}

// An input quoted in a message, bounded in size.
std::string QuoteInput(std::string_view s) { return korvi::Quote(json::Excerpt(s)); }

}  // namespace

ToolResult Text(std::string text) {
  ToolResult r;
  r.texts.push_back(std::move(text));  // moved, not copied through a list
  return r;
}

Server::Server(Implementation impl, std::string instructions) : impl_(std::make_unique<Impl>()) {
  impl_->SetIdentity(std::move(impl));
  impl_->instructions = std::move(instructions);
}

Server::~Server() = default;

void Server::AddErasedTool(ToolInfo info, json::Ordered schema, ErasedCall call) {
  impl_->tools.push_back({std::move(info), std::move(schema), std::move(call)});
}

void Server::AddPrompt(PromptInfo info, PromptHandler handler) {
  impl_->prompts.push_back({std::move(info), std::move(handler)});
}

void Server::RefuseCalls(std::string instructions, std::string reason) {
  impl_->instructions = std::move(instructions);
  impl_->refusal = std::move(reason);
}

void Server::SetEndGrace(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->serveMu);
  impl_->endGrace = grace;
  impl_->workers.reset();
}

void Server::SetLimits(const ServeLimits& limits) {
  std::lock_guard lock(impl_->serveMu);
  impl_->limits = limits;
  impl_->workers.reset();
}

std::vector<std::string> Server::ToolNames() const {
  std::vector<std::string> names;
  for (const auto& t : impl_->tools) names.push_back(t.info.name);
  return names;
}

namespace {

// Lists have no pages: only the start (no cursor) is known.
std::optional<RpcError> CheckCursor(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto c = params.find("cursor");
  if (c == params.end() || c->is_null()) return std::nullopt;
  if (c->is_string() && c->get_ref<const std::string&>().empty()) return std::nullopt;
  return RpcError{kInvalidParams, "invalid cursor"};
}

}  // namespace

RpcResult Server::Impl::Initialize(const json::Value& params, Lifecycle& life) {
  std::string version = kLatestVersion;
  if (params.is_object()) {
    auto v = params.find("protocolVersion");
    if (v != params.end() && v->is_string()) {
      for (const char* known : kVersions) {
        if (v->get_ref<const std::string&>() == known) version = known;
      }
    }
  }
  {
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
      {"serverInfo", {{"name", impl.name}, {"title", impl.title}, {"version", impl.version}}},
  };
  if (!instructions.empty()) result["instructions"] = instructions;
  return result;
}

RpcResult Server::Impl::ListTools(const json::Value& params) {
  if (auto e = CheckCursor(params)) return std::unexpected(*e);
  std::vector<const Tool*> sorted;
  for (const auto& t : tools) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(),
            [](const Tool* a, const Tool* b) { return a->info.name < b->info.name; });
  json::Ordered list = json::Ordered::array();
  for (const Tool* t : sorted) {
    json::Ordered item = {{"name", t->info.name}};
    if (!t->info.title.empty()) item["title"] = t->info.title;
    if (!t->info.description.empty()) item["description"] = t->info.description;
    item["inputSchema"] = t->schema;
    list.push_back(std::move(item));
  }
  return json::Ordered{{"tools", std::move(list)}};
}

RpcResult Server::Impl::CallTool(json::Value& params, const CallContext& ctx) {
  if (refusal) {
    ToolResult r;
    r.texts.push_back(*refusal);
    r.isError = true;
    return r;
  }
  if (!params.is_object()) return std::unexpected(RpcError{kInvalidParams, "invalid params"});
  // A missing or null name is the empty name, which no tool has.
  auto n = params.find("name");
  static const std::string kNoName;
  const bool noName = n == params.end() || n->is_null();
  if (!noName && !n->is_string())
    return std::unexpected(RpcError{kInvalidParams, "invalid params: missing tool name"});
  const std::string& name = noName ? kNoName : n->get_ref<const std::string&>();
  const Tool* tool = nullptr;
  for (const auto& t : tools) {
    if (t.info.name == name) tool = &t;
  }
  if (!tool) return std::unexpected(RpcError{kInvalidParams, "unknown tool " + QuoteInput(name)});

  auto errorResult = [](std::string message) {
    ToolResult r;
    r.texts.push_back(std::move(message));
    r.isError = true;
    return r;
  };
  json::Value empty;
  json::Value* args = &empty;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    args = &*a;
  } else {
    empty = json::Value::object();
  }
  if (!args->is_object()) {
    return errorResult("validating \"arguments\": unmarshaling arguments: " +
                       detail::kArguments.Wrong(*args, "an object", json::Path()).error().message);
  }
  if (Depth(*args) > json::kMaxDepth) {
    return errorResult(
        "validating \"arguments\": unmarshaling arguments: nesting exceeds the limit of 1000 "
        "levels");
  }
  if (auto v = Validate(tool->schema, *args); !v) {
    return errorResult("validating \"arguments\": " + v.error().message);
  }
  auto r = tool->call(ctx, *args);
  if (!r) return errorResult(std::move(r.error().message));
  return std::move(*r);
}

RpcResult Server::Impl::ListPrompts(const json::Value& params) {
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

RpcResult Server::Impl::GetPrompt(const json::Value& params) {
  if (!params.is_object()) return std::unexpected(RpcError{kInvalidParams, "invalid params"});
  auto n = params.find("name");
  if (n == params.end() || !n->is_string())
    return std::unexpected(RpcError{kInvalidParams, "invalid params: missing prompt name"});
  const std::string& name = n->get_ref<const std::string&>();
  for (const auto& p : prompts) {
    if (p.info.name != name) continue;
    static const json::Value kEmpty = json::Value::object();
    auto a = params.find("arguments");
    auto r = p.handler(a == params.end() ? kEmpty : *a);
    if (!r) return std::unexpected(RpcError{kInvalidParams, r.error().message});
    json::Ordered messages = json::Ordered::array();
    for (const auto& m : r->messages) {
      messages.push_back({{"role", m.role}, {"content", {{"type", "text"}, {"text", m.text}}}});
    }
    json::Ordered out = json::Ordered::object();
    if (!r->description.empty()) out["description"] = r->description;
    out["messages"] = std::move(messages);
    return out;
  }
  return std::unexpected(RpcError{kInvalidParams, "unknown prompt " + QuoteInput(name)});
}

RpcResult Server::Impl::SetLevel(const json::Value& params, Lifecycle& life) {
  if (params.is_object()) {
    auto l = params.find("level");
    if (l != params.end() && l->is_string()) {
      for (const char* known : kLevels) {
        if (l->get_ref<const std::string&>() == known) {
          std::lock_guard lock(life.mu);
          life.logLevel = known;
          return json::Ordered::object();
        }
      }
    }
  }
  return std::unexpected(RpcError{kInvalidParams, "invalid params: unknown logging level"});
}

bool Server::Impl::IsNetworkCall(const json::Value& params) const {
  if (!params.is_object()) return false;
  auto n = params.find("name");
  if (n == params.end() || !n->is_string()) return false;
  const std::string& name = n->get_ref<const std::string&>();
  for (const auto& t : tools) {
    if (t.info.name == name) return t.info.kind == ToolKind::kNetwork;
  }
  return false;
}

std::optional<RpcError> Server::Impl::CheckInitialized(std::string_view method, Lifecycle& life) {
  std::lock_guard lock(life.mu);
  if (life.initialized) return std::nullopt;
  return RpcError{kInvalidRequest,
                  "method " + QuoteInput(method) + " is invalid before initialize"};
}

}  // namespace korvi::mcp
