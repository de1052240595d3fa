// The JSON-RPC layer: reads each line, checks the envelope, answers
// "initialize", "ping" and notifications on the reading thread, runs every
// other request on the worker pool, keeps the requests in flight for
// cancellation, and writes replies (a tool's text result straight into the
// reply line).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/internal.h"
#include "mcp/pool.h"
#include "mcp/transport.h"
#include "platform/memory.h"
#include "platform/stdio.h"

namespace korvi::mcp {
namespace {

// The state that requests in flight share with the serving loop; it stays
// alive for a request left behind at the end of input. Requests in flight
// are kept by id (ids may repeat: each entry also has its own number).
struct Session {
  explicit Session(int fd) : out(fd) {}
  Output out;
  std::mutex mu;
  struct InFlight {
    std::uint64_t seq;
    CancelToken cancel;
    bool suppressed = false;  // cancelled by the client: no reply is sent
  };
  std::unordered_multimap<std::string, InFlight> inflight;  // by the id's JSON text
  std::uint64_t next = 0;

  // Adds a request; the number returned finishes it.
  std::uint64_t Add(const std::string& id, CancelToken cancel) {
    std::lock_guard lock(mu);
    inflight.emplace(id, InFlight{++next, std::move(cancel), false});
    return next;
  }
  // Removes the request; true when its reply is to be suppressed.
  bool Finish(const std::string& id, std::uint64_t seq) {
    std::lock_guard lock(mu);
    auto [it, end] = inflight.equal_range(id);
    for (; it != end; ++it) {
      if (it->second.seq != seq) continue;
      const bool suppressed = it->second.suppressed;
      inflight.erase(it);
      return suppressed;
    }
    return false;
  }
  void Cancel(const std::string& id) {
    std::lock_guard lock(mu);
    auto [it, end] = inflight.equal_range(id);
    for (; it != end; ++it) {
      it->second.suppressed = true;
      it->second.cancel.Cancel();
    }
  }
  bool Busy() {
    std::lock_guard lock(mu);
    return !inflight.empty();
  }
  void CancelAll() {
    std::lock_guard lock(mu);
    for (auto& [id, f] : inflight) f.cancel.Cancel();
  }
};

constexpr std::chrono::milliseconds kIdleRelease{1000};
constexpr const char* kOutOfMemory = "out of memory: the request was abandoned";

// Large blocks are kept by the allocator while requests follow one another
// (fresh pages cost far more than reused ones); this hands them back.
void GiveBackMemory() { platform::GiveBackMemory(); }

void PutHead(json::Out& o, std::string_view id) {
  o.Put("{\"jsonrpc\":\"2.0\",\"id\":");
  o.Put(id);
}

void SendError(Output& out, std::string_view id, int code, std::string_view message) {
  out.Send([&](json::Out& o) {
    PutHead(o, id);
    o.Put(",\"error\":{\"code\":");
    char buf[16];
    o.Put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, code).ptr));
    o.Put(",\"message\":");
    json::QuoteTo(o, message);
    o.Put("}}");
  });
}

void PutToolResult(json::Out& o, const ToolResult& r) {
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
  o.Put('}');
}

void SendResult(Output& out, std::string_view id, const Reply& r) {
  out.Send([&](json::Out& o) {
    PutHead(o, id);
    o.Put(",\"result\":");
    if (r.tool) {
      PutToolResult(o, *r.tool);
    } else {
      json::WriteTo(o, r.value, 0);
    }
    o.Put('}');
  });
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// An integer as JSON text: an optional minus and digits only.
bool IsIntegerText(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The JSON text of a request id as sent, or nothing when the id is neither
// a string nor an integer. An integer beyond 64 bits keeps its digits.
std::optional<std::string> IdText(const json::Value& id, std::string_view line) {
  if (id.is_string() || id.is_number_integer()) return json::Write(id);
  if (id.is_number_float()) {
    auto raw = json::RawNumberMember(line, "id");
    if (raw && IsIntegerText(*raw)) return *raw;
  }
  return std::nullopt;
}

// The envelope of a message line. The common case is read straight from
// the line; anything else (not an object, an error, invalid UTF-8, an
// unusual id) goes through the full reader, which gives the error replies.
std::expected<json::Envelope, RpcError> ReadMessage(std::string_view line) {
  if (auto e = json::ReadEnvelope(line)) return std::move(*e);
  auto parsed = json::ParseMessage(line);
  if (!parsed) return std::unexpected(RpcError{kParseError, parsed.error().message});
  json::Value& msg = *parsed;
  if (msg.is_array()) {
    return std::unexpected(RpcError{kInvalidRequest, "batch requests are not supported"});
  }
  if (!msg.is_object()) {
    return std::unexpected(RpcError{kInvalidRequest, "invalid request: not a JSON object"});
  }
  json::Envelope e;
  if (auto id = msg.find("id"); id != msg.end()) {
    e.hasId = true;
    e.id = IdText(*id, line).value_or("");
  }
  if (auto jr = msg.find("jsonrpc"); jr != msg.end()) {
    e.hasJsonrpc = true;
    e.jsonrpcValid = *jr == "2.0";
  }
  if (auto m = msg.find("method"); m != msg.end()) {
    e.hasMethod = true;
    e.methodIsString = m->is_string();
    if (e.methodIsString) e.method = std::move(m->get_ref<std::string&>());
  }
  if (auto p = msg.find("params"); p != msg.end()) {
    e.hasParams = true;
    e.params = std::move(*p);
  }
  e.hasResult = msg.contains("result") || msg.contains("error");
  return e;
}

// Runs a request on a worker. Running out of memory ends the request, never
// the process: a tool call gets an error result, another method an error.
template <class F>
RpcResult Guarded(std::string_view method, F&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    if (method != "tools/call") return std::unexpected(RpcError{kInternalError, kOutOfMemory});
    ToolResult r;
    r.texts.emplace_back(kOutOfMemory);
    r.isError = true;
    return r;
  }
}

}  // namespace

Result<void> Server::Serve(int in, int out) {
  platform::IgnoreBrokenPipe();
  auto session = std::make_shared<Session>(out);
  Output& output = session->out;
  Impl& s = *impl_;
  {  // each serving is a new connection, which starts before initialize
    std::lock_guard lock(s.mu);
    s.initialized = false;
    s.logLevel = "info";
  }
  // File calls and network calls wait in separate queues on separate
  // workers: a slow business server never holds up a file call.
  Pool local(s.limits.localWorkers ? s.limits.localWorkers : Pool::DefaultLimit());
  Pool network(s.limits.networkWorkers ? s.limits.networkWorkers : Pool::DefaultLimit());
  local.SetQueueLimit(s.limits.queued, s.limits.queuedBytes);
  network.SetQueueLimit(s.limits.queued, s.limits.queuedBytes);
  LineReader reader(in, kMaxLine);
  std::string_view line;
  static constexpr std::string_view kNull = "null";

  // Once input pauses and no request is left, memory freed by the last
  // requests goes back to the system.
  reader.OnIdle(kIdleRelease, [&session] {
    if (session->Busy()) return true;
    GiveBackMemory();
    return false;
  });
  for (;;) {
    const auto status = reader.Next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kOversized) {
      SendError(output, kNull, kInvalidRequest, "message exceeds the limit of 64 MiB");
      continue;
    }
    if (IsBlank(line)) continue;
    auto read = ReadMessage(line);
    if (!read) {
      SendError(output, kNull, read.error().code, read.error().message);
      continue;
    }
    json::Envelope& msg = *read;
    if (msg.hasId && msg.id.empty()) {
      SendError(output, kNull, kInvalidRequest, "invalid request: bad id");
      continue;
    }
    const bool hasId = msg.hasId;
    const std::string id = hasId ? std::move(msg.id) : std::string(kNull);
    if (!msg.jsonrpcValid) {
      SendError(output, id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\"");
      continue;
    }
    if (!msg.hasMethod) {
      // A reply to a request of ours (we send none): ignored.
      if (hasId && msg.hasResult) continue;
      SendError(output, id, kInvalidRequest, "invalid request: missing method");
      continue;
    }
    if (!msg.methodIsString) {
      if (hasId) SendError(output, id, kInvalidRequest, "invalid request: bad method");
      continue;
    }
    std::string& method = msg.method;
    const json::Value& params = msg.params;

    if (!hasId) {  // notification: never answered
      if (method == "notifications/cancelled" && msg.hasParams && params.is_object()) {
        auto rid = params.find("requestId");
        if (rid != params.end() && (rid->is_string() || rid->is_number())) {
          session->Cancel(json::Write(*rid));
        }
      }
      continue;
    }
    if (method == "initialize") {
      auto r = s.Initialize(params);  // null when absent
      SendResult(output, id, *r);
      continue;
    }
    if (method == "ping") {  // answered at once, even when every worker is busy
      SendResult(output, id, Reply(json::Ordered::object()));
      continue;
    }
    if (auto e = s.CheckInitialized(method)) {
      SendError(output, id, e->code, e->message);
      continue;
    }
    if (method == "tools/call" && !msg.hasParams) {
      SendError(output, id, kInvalidRequest, "invalid request: missing params");
      continue;
    }

    // A full local queue stops the reading here until it drains (the
    // client's writes then wait); a network call that finds its queue full
    // is refused, so that it never holds up the file calls behind it.
    const bool net = s.IsNetworkCall(method, msg.params);
    const std::size_t bytes = line.size();
    CallContext ctx{CancelToken::Make()};
    const std::uint64_t seq = session->Add(id, ctx.cancel);
    auto submitted = (net ? network : local)
                         .Submit(
                             [session, &s, id, seq, method = std::move(method),
                              params = std::move(msg.params), ctx]() mutable {
                               RpcResult r =
                                   Guarded(method, [&] { return s.Handle(method, params, ctx); });
                               params = nullptr;
                               if (session->Finish(id, seq)) return;
                               if (r) {
                                 SendResult(session->out, id, *r);
                               } else {
                                 SendError(session->out, id, r.error().code, r.error().message);
                               }
                             },
                             bytes, net ? Pool::WhenFull::kRefuse : Pool::WhenFull::kWait);
    if (!submitted) {
      session->Finish(id, seq);
      SendError(output, id, kInternalError,
                "server busy: " + (submitted.error().message == "the queue is full"
                                       ? "too many network calls waiting (" +
                                             std::to_string(s.limits.queued) + ")"
                                       : submitted.error().message));
    }
  }

  // The client has gone: network calls are cancelled; the requests already
  // read run to their end in order. Once none has finished for the grace
  // period, whatever still runs is left behind, and its reply and those of
  // the requests still queued are dropped.
  session->CancelAll();
  const bool localDone = local.Wait(s.endGrace);
  if (!network.Wait(s.endGrace) || !localDone) {
    output.Close();
    local.Detach();
    network.Detach();
  }
  return {};
}

}  // namespace korvi::mcp
