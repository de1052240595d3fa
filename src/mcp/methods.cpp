// The MCP method table and the two protocol eras on the JSON-RPC layer.
//
// Per method the table says how it runs (inline, on the pool, held open;
// a call of a network tool on the network workers, as the tool's kind says),
// whether a request must carry params, in which eras it exists and whether
// the legacy era serves it before "initialize". A request whose _meta names
// a protocol version is served statelessly under that (modern) revision,
// even after a legacy "initialize"; any other request follows the legacy
// lifecycle that "initialize" opens for its client (the connection over
// standard input and output, or one session over HTTP). A request with a
// progress token in its _meta, in either era, gets a Progress in its call
// context that sends notifications/progress through the request's own writer
// until it is answered (without a message under 2024-11-05, which defines
// none).
//
// The framing follows the revision in force: a modern request's own, else
// the one "initialize" settled, else the newest. Only 2025-03-26 defines
// batches; 2024-11-05, 2025-03-26 and 2025-06-18 require an id in every
// error reply (so "id": null where none could be read), the later ones
// leave the member out.
//
// No method needs a client capability (no tool asks the client for input),
// so a modern request is never refused for a capability it did not declare.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/internal.h"
#include "mcp/jsonrpc.h"
#include "mcp/workers.h"

namespace korvi::mcp {
namespace {

// The era a request is served in.
enum class Era {
  kLegacy,
  kLegacyPlainProgress,  // progress notifications have no message (2024-11-05)
  kModern,
};

// Where a method runs.
enum class Where {
  kInline,  // on the reading thread
  kPool,    // on the local workers (a call of a network tool: the network ones)
  kHeld,    // acknowledged inline, then held open
};

struct Method {
  std::string_view name;
  Where run;
  unsigned flags;  // MethodFlag (protocol.h)
  RpcResult (*call)(McpServer::Impl& s, Lifecycle& life, json::Value& params,
                    const CallContext& ctx);

  bool Has(MethodFlag f) const { return (flags & f) != 0; }
};

// By name. "subscriptions/listen" has no call: it is acknowledged and held.
constexpr Method kMethods[] = {
    {"initialize", Where::kInline, kLegacy | kBeforeInitialize,
     [](McpServer::Impl& s, Lifecycle& l, json::Value& p, const CallContext&) {
       return s.Initialize(p, l);
     }},
    {"logging/setLevel", Where::kPool, kLegacy,
     [](McpServer::Impl& s, Lifecycle& l, json::Value& p, const CallContext&) {
       return s.SetLevel(p, l);
     }},
    {"ping", Where::kInline, kLegacy | kBeforeInitialize,
     [](McpServer::Impl&, Lifecycle&, json::Value&, const CallContext&) -> RpcResult {
       return json::Ordered::object();
     }},
    {"prompts/get", Where::kPool, kBothEras,
     [](McpServer::Impl& s, Lifecycle&, json::Value& p, const CallContext&) {
       return s.GetPrompt(p);
     }},
    {"prompts/list", Where::kPool, kBothEras | kCacheable,
     [](McpServer::Impl& s, Lifecycle&, json::Value& p, const CallContext&) {
       return s.ListPrompts(p);
     }},
    {"server/discover", Where::kInline, kModern | kCacheable,
     [](McpServer::Impl& s, Lifecycle&, json::Value&, const CallContext&) { return s.Discover(); }},
    {"subscriptions/listen", Where::kHeld, kModern, nullptr},
    {"tools/call", Where::kPool, kBothEras | kNeedsParams | kByToolKind,
     [](McpServer::Impl& s, Lifecycle&, json::Value& p, const CallContext& ctx) {
       return s.CallTool(p, ctx);
     }},
    {"tools/list", Where::kPool, kBothEras | kCacheable,
     [](McpServer::Impl& s, Lifecycle&, json::Value& p, const CallContext&) {
       return s.ListTools(p);
     }},
};

// The method of that name in an era (kLegacy or kModern), or null.
const Method* Find(std::string_view name, MethodFlag era) {
  for (const Method& m : kMethods) {
    if (m.name == name) return m.Has(era) ? &m : nullptr;
  }
  return nullptr;
}

constexpr const char* kOutOfMemory = "out of memory: the request was abandoned";

// Runs a method. Running out of memory ends the request, never the process:
// a tool call gets an error result, another method an error.
RpcResult CallCatchingOutOfMemory(const Method& m, McpServer::Impl& s, Lifecycle& life,
                                  json::Value& params, const CallContext& ctx) {
  try {
    return m.call(s, life, params, ctx);
  } catch (const std::bad_alloc&) {
    if (m.name != "tools/call") return std::unexpected(RpcError{kInternalError, kOutOfMemory});
    ToolResult r;
    r.texts.emplace_back(kOutOfMemory);
    r.isError = true;
    return r;
  }
}

void PutToolResult(json::Out& o, const ToolResult& r, std::string_view tail) {
  o.Put("{\"content\":[");
  bool first = true;
  auto item = [&] {
    o.Put(first ? "{\"type\":\"text\",\"text\":" : ",{\"type\":\"text\",\"text\":");
    first = false;
  };
  std::visit(
      [&](const auto& v) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          item();
          o.Put('"');
          json::WriteTo(o, v, 2, 2);
          o.Put("\"}");
        }
      },
      r.json);
  if (r.stream) {
    item();
    o.Put('"');
    r.stream([&](std::string_view piece) { json::ContentTo(o, piece); });
    o.Put("\"}");
  }
  for (const auto& t : r.texts) {
    item();
    json::QuoteTo(o, t);
    o.Put('}');
  }
  o.Put(']');
  if (r.isError) o.Put(",\"isError\":true");
  o.Put(tail);
  o.Put('}');
}

// Sends what a method answered. `modern` adds the members every result of
// that era carries (and, for a cacheable one, the cache hints).
void Answer(rpc::Responder& r, RpcResult& res, const McpServer::Impl* modern, bool cacheable) {
  if (!res) {
    r.Fail(res.error());
    return;
  }
  if (res->tool) {
    const std::string_view tail = modern ? std::string_view(modern->modernTail) : "";
    r.Result([&](json::Out& o) { PutToolResult(o, *res->tool, tail); });
    return;
  }
  if (modern) modern->Decorate(res->value, cacheable);
  r.Result([&](json::Out& o) { json::WriteTo(o, res->value, 0); });
}

// The request that progress notifications go to, until it is answered:
// nothing is sent for it afterwards, even by a copy of its Progress that
// outlives the call.
class ProgressTarget {
 public:
  explicit ProgressTarget(rpc::Responder* r) : r_(r) {}
  template <class F>
  void Notify(F&& write) {
    std::lock_guard lock(mu_);
    if (r_) r_->Notify("notifications/progress", std::forward<F>(write));
  }
  void Close() {
    std::lock_guard lock(mu_);
    r_ = nullptr;
  }

 private:
  std::mutex mu_;
  rpc::Responder* r_;
};

// The JSON text of a request's progress token (a string or an integer in
// its _meta), or "" when it sent none.
std::string ProgressToken(const json::Value& params) {
  if (!params.is_object()) return {};
  auto found = params.find("_meta");
  if (found == params.end() || !found->is_object()) return {};
  const json::Value* meta = &*found;
  auto token = meta->find("progressToken");
  if (token == meta->end()) return {};
  if (!token->is_string() && !token->is_number_integer()) return {};
  return json::Write(*token);
}

void PutCount(json::Out& o, std::uint64_t n) {
  char buf[24];
  o.Put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, n).ptr));
}

Progress NotifyProgress(std::shared_ptr<ProgressTarget> target, std::string token,
                        std::chrono::milliseconds interval, bool withMessage) {
  return Progress(
      [target = std::move(target), token = std::move(token), withMessage](
          std::uint64_t done, std::optional<std::uint64_t> total, std::string_view message) {
        target->Notify([&](json::Out& o) {
          o.Put("{\"progressToken\":");
          o.Put(token);
          o.Put(",\"progress\":");
          PutCount(o, done);
          if (total) {
            o.Put(",\"total\":");
            PutCount(o, *total);
          }
          if (withMessage && !message.empty()) {
            o.Put(",\"message\":");
            json::QuoteTo(o, message);
          }
          o.Put('}');
        });
      },
      interval);
}

std::unexpected<RpcError> Refuse(RpcError e) { return std::unexpected(std::move(e)); }

class Dispatcher final : public rpc::Handler, public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(McpServer::Impl& s, Workers& workers) : s_(s), workers_(workers) {}

  rpc::Framing FramingOf(const rpc::Message* msg) override {
    if (msg && ModernMeta(msg->params)) return {};
    std::lock_guard lock(life_.mu);
    if (!life_.initialized) return {};  // the newest revision
    const LegacyRevision* r = FindLegacyRevision(life_.version);
    if (!r) return {};
    return {.batches = r->batches, .nullId = r->nullId};
  }

  void OnNotification(rpc::Connection& conn, std::string_view method,
                      const json::Value& params) override {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    auto rid = params.find("requestId");
    if (rid != params.end() && (rid->is_string() || rid->is_number())) {
      rpc::CancelRequest(conn, json::Write(*rid));
    }
  }

  std::expected<rpc::Work, RpcError> OnRequest(rpc::Message& msg) override {
    if (const json::Value* meta = ModernMeta(msg.params)) return Modern(msg, *meta);
    return Legacy(msg);
  }

  bool Drain() override { return workers_.Drain(); }

 private:
  using Outcome = std::expected<rpc::Work, RpcError>;

  // Runs a request of method `m` in `era` and answers it through `r`.
  void Execute(const Method& m, Era era, json::Value& params, rpc::Responder& r) {
    const McpServer::Impl* modern = era == Era::kModern ? &s_ : nullptr;
    if (!m.call) {  // held: answered by its body
      s_.Listen(r, params);
      return;
    }
    CallContext ctx{r.Cancel(), {}};
    std::shared_ptr<ProgressTarget> target;
    if (std::string token = ProgressToken(params); !token.empty()) {
      target = std::make_shared<ProgressTarget>(&r);
      ctx.progress = NotifyProgress(target, std::move(token), s_.limits.progressInterval,
                                    era != Era::kLegacyPlainProgress);
    }
    RpcResult res = CallCatchingOutOfMemory(m, s_, life_, params, ctx);
    params = nullptr;  // freed before the reply is written
    Answer(r, res, modern, m.Has(kCacheable));
    if (target) target->Close();
  }

  Outcome Legacy(rpc::Message& msg) {
    const Method* m = Find(msg.method, kLegacy);
    if (!m || !m->Has(kBeforeInitialize)) {
      if (auto e = McpServer::Impl::CheckInitialized(msg.method, life_))
        return Refuse(std::move(*e));
    }
    if (!m) {
      return Refuse({kMethodNotFound, "method not found: " + json::Excerpt(msg.method)});
    }
    if (m->Has(kNeedsParams) && !msg.hasParams) {
      return Refuse({kInvalidParams, "invalid params: missing params"});
    }
    bool plainProgress = false;
    {
      std::lock_guard lock(life_.mu);
      const LegacyRevision* r = FindLegacyRevision(life_.version);
      plainProgress = r && !r->progressMessage;
    }
    return Start(m, plainProgress ? Era::kLegacyPlainProgress : Era::kLegacy, msg);
  }

  Outcome Modern(rpc::Message& msg, const json::Value& meta) {
    if (auto e = s_.CheckModernMeta(meta)) return Refuse(std::move(*e));
    const Method* m = Find(msg.method, kModern);
    if (!m) {
      return Refuse({kMethodNotFound, "method not found: " + json::Excerpt(msg.method)});
    }
    return Start(m, Era::kModern, msg);
  }

  // The work of a request: on the network workers for a call of a network
  // tool, else where the method runs.
  Outcome Start(const Method* m, Era era, rpc::Message& msg) {
    rpc::Work work;
    if (m->run == Where::kPool) {
      work.run = rpc::Run::kQueued;
      work.queue = m->Has(kByToolKind) && s_.IsNetworkCall(msg.params) ? &workers_.Network()
                                                                       : &workers_.Local();
    } else {
      work.run = m->run == Where::kHeld ? rpc::Run::kHeld : rpc::Run::kInline;
    }
    work.body = [self = shared_from_this(), m, era, params = std::move(msg.params)](
                    rpc::Responder& r) mutable { self->Execute(*m, era, params, r); };
    return work;
  }

  McpServer::Impl& s_;
  // Outlives every OnRequest (the owner of the serving keeps it); a request
  // left behind at the end of serving no longer uses it.
  Workers& workers_;
  Lifecycle life_;  // each dispatcher is one client, which starts before initialize
};

}  // namespace

std::shared_ptr<rpc::Handler> NewDispatcher(McpServer::Impl& s, Workers& workers) {
  return std::make_shared<Dispatcher>(s, workers);
}

std::unique_ptr<Workers> NewWorkers(const McpServer::Impl& s) {
  return std::make_unique<Workers>(s.limits, s.endGrace);
}

Result<void> McpServer::Serve(int in, int out) {
  // Each serving is a new connection, which starts before initialize.
  std::unique_lock lock(impl_->serveMu, std::try_to_lock);
  if (!lock) {  // served beside another: on workers of its own
    auto own = NewWorkers(*impl_);
    return rpc::Serve(in, out, NewDispatcher(*impl_, *own), kMaxLine);
  }
  if (!impl_->workers) impl_->workers = NewWorkers(*impl_);
  return rpc::Serve(in, out, NewDispatcher(*impl_, *impl_->workers), kMaxLine);
}

}  // namespace korvi::mcp
