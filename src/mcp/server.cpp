#include "mcp/server.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.h"
#include "mcp/pool.h"

namespace korvi::mcp {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

const char* const kLatestVersion = "2025-11-25";
const char* const kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
const char* const kLevels[] = {"debug", "info",     "notice", "warning",
                               "error", "critical", "alert",  "emergency"};

// Characters that are written as escapes in a quoted name: controls, the
// spaces other than U+0020, separators, format characters, private use and
// non-characters.
bool Unprintable(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  static constexpr std::pair<long, long> kRanges[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C},   {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xF0000, 0x10FFFF}};
  for (const auto& [lo, hi] : kRanges) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// A name in double quotes for a message: quote and backslash escaped,
// printable characters as they are (also <, > and &), controls as \n, \t,
// \x01 and the like, other unprintable characters as \u2028 or \U000f0000,
// and each byte that is not part of valid UTF-8 as \xff.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto hex = [](std::string& out, long v, int digits) {
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const long cp = DecodeRune(s, i, len);
    if (cp < 0) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (!Unprintable(cp)) {
      out.append(s, i, len);
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            hex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            hex(out, cp, 4);
          } else {
            out += "\\U";
            hex(out, cp, 8);
          }
      }
    }
    i += len;
  }
  return out + '"';
}

json::Ordered ToOrdered(const json::Value& v) {
  // Ids are strings or numbers; nothing deeper reaches here.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_float()) return v.get<double>();
  return nullptr;
}

// The line writer: one whole message per line, in one write sequence.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void Send(const json::Ordered& msg) {
    std::string line = json::Write(msg);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0 && !broken_) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;  // the client is gone; replies are dropped
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  bool broken_ = false;
};

json::Ordered ErrorMessage(const json::Ordered& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json::Ordered ResultMessage(const json::Ordered& id, json::Ordered result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json::Ordered ToolResultJSON(const ToolResult& r) {
  json::Ordered content = json::Ordered::array();
  for (const auto& t : r.texts) content.push_back({{"type", "text"}, {"text", t}});
  json::Ordered out = {{"content", std::move(content)}};
  if (r.isError) out["isError"] = true;
  return out;
}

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

// A failure of a request, answered as a JSON-RPC error.
struct RpcError {
  int code;
  std::string message;
};
using RpcResult = std::expected<json::Ordered, RpcError>;

}  // namespace

ToolResult Text(std::string text) { return ToolResult{{std::move(text)}, false}; }
ToolResult TextResult(const json::Ordered& v) { return Text(json::Write(v, 2)); }
ToolResult TextResult(const json::Value& v) { return Text(json::Write(v, 2)); }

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

  // Serving state.
  std::mutex mu;
  bool initialized = false;
  std::string logLevel = "info";
  struct InFlight {
    CancelToken cancel;
    bool suppressed = false;  // cancelled by the client: no reply is sent
  };
  std::map<std::string, InFlight> inflight;  // by the id's JSON text

  RpcResult Initialize(const json::Value& params);
  RpcResult Handle(const std::string& method, const json::Value& params, const CallContext& ctx);
  RpcResult ListTools(const json::Value& params);
  RpcResult CallTool(const json::Value& params, const CallContext& ctx);
  RpcResult ListPrompts(const json::Value& params);
  RpcResult GetPrompt(const json::Value& params);
  RpcResult SetLevel(const json::Value& params);
};

Server::Server(Implementation impl, std::string instructions) : impl_(std::make_unique<Impl>()) {
  impl_->impl = std::move(impl);
  impl_->instructions = std::move(instructions);
}

Server::~Server() = default;

void Server::AddErasedTool(ToolInfo info, json::Ordered schema, ErasedCall call) {
  impl_->tools.push_back({std::move(info), std::move(schema), std::move(call)});
}

void Server::AddPrompt(PromptInfo info, PromptHandler handler) {
  impl_->prompts.push_back({std::move(info), std::move(handler)});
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

RpcResult Server::Impl::Initialize(const json::Value& params) {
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
    std::lock_guard lock(mu);
    initialized = true;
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

RpcResult Server::Impl::CallTool(const json::Value& params, const CallContext& ctx) {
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
  if (!tool) return std::unexpected(RpcError{kInvalidParams, "unknown tool " + Quote(name)});

  auto errorResult = [](std::string message) {
    return ToolResultJSON(ToolResult{{std::move(message)}, true});
  };
  static const json::Value kEmpty = json::Value::object();
  const json::Value* args = &kEmpty;
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) args = &*a;
  if (!args->is_object()) {
    return errorResult("validating \"arguments\": unmarshaling arguments: cannot read " +
                       detail::TypeName(*args) + " as an object");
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
  if (!r) return errorResult(r.error().message);
  return ToolResultJSON(*r);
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
  return std::unexpected(RpcError{kInvalidParams, "unknown prompt " + Quote(name)});
}

RpcResult Server::Impl::SetLevel(const json::Value& params) {
  if (params.is_object()) {
    auto l = params.find("level");
    if (l != params.end() && l->is_string()) {
      for (const char* known : kLevels) {
        if (l->get_ref<const std::string&>() == known) {
          std::lock_guard lock(mu);
          logLevel = known;
          return json::Ordered::object();
        }
      }
    }
  }
  return std::unexpected(RpcError{kInvalidParams, "invalid params: unknown logging level"});
}

RpcResult Server::Impl::Handle(const std::string& method, const json::Value& params,
                               const CallContext& ctx) {
  if (method == "ping") return json::Ordered::object();
  if (method == "tools/list") return ListTools(params);
  if (method == "tools/call") return CallTool(params, ctx);
  if (method == "prompts/list") return ListPrompts(params);
  if (method == "prompts/get") return GetPrompt(params);
  if (method == "logging/setLevel") return SetLevel(params);
  return std::unexpected(RpcError{kMethodNotFound, "method not found: " + method});
}

namespace {

// Reads lines from a descriptor. A line longer than the limit is skipped
// without holding it in memory, and reported as oversized.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(1 << 20) {}

  enum class Status { kLine, kOversized, kEnd };

  Status Next(std::string& line) {
    line.clear();
    bool oversized = false;
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_.data() + pos_;
        const void* nl = memchr(start, '\n', len_ - pos_);
        const std::size_t n = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
        if (!oversized) {
          if (line.size() + n > kMaxLine) {
            oversized = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(start, n);
          }
        }
        pos_ += n;
        if (nl) {
          ++pos_;
          if (oversized) return Status::kOversized;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return Status::kLine;
        }
        continue;
      }
      const ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (oversized) return Status::kOversized;
        if (!line.empty()) return Status::kLine;  // a last line without a line break
        return Status::kEnd;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

bool IsBlank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

Result<void> Server::Serve(int in, int out) {
  ::signal(SIGPIPE, SIG_IGN);
  Writer writer(out);
  Pool pool;
  Impl& s = *impl_;
  LineReader reader(in);
  std::string line;
  const json::Ordered nullId = nullptr;

  for (;;) {
    const auto status = reader.Next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kOversized) {
      writer.Send(ErrorMessage(nullId, kInvalidRequest, "message exceeds the limit of 64 MiB"));
      continue;
    }
    if (IsBlank(line)) continue;
    // Invalid UTF-8 is read as U+FFFD, as text decoders on the client side do.
    std::string text = json::ToValidUtf8(line);
    if (json::NestingExceeds(text, 10 * json::kMaxDepth)) {
      writer.Send(ErrorMessage(nullId, kParseError, "parse error: nesting is too deep"));
      continue;
    }
    json::Value msg;
    try {
      msg = json::Value::parse(text);
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
      writer.Send(ErrorMessage(nullId, kParseError, "parse error: " + what));
      continue;
    }
    text.clear();
    text.shrink_to_fit();
    if (msg.is_array()) {
      writer.Send(ErrorMessage(nullId, kInvalidRequest, "batch requests are not supported"));
      continue;
    }
    if (!msg.is_object()) {
      writer.Send(ErrorMessage(nullId, kInvalidRequest, "invalid request: not a JSON object"));
      continue;
    }
    auto idIt = msg.find("id");
    const bool hasId = idIt != msg.end();
    json::Ordered id = nullptr;
    if (hasId) {
      if (!idIt->is_string() && !idIt->is_number()) {
        writer.Send(ErrorMessage(nullId, kInvalidRequest, "invalid request: bad id"));
        continue;
      }
      id = ToOrdered(*idIt);
    }
    auto jr = msg.find("jsonrpc");
    if (jr == msg.end() || *jr != "2.0") {
      writer.Send(ErrorMessage(id, kInvalidRequest, "invalid request: jsonrpc must be \"2.0\""));
      continue;
    }
    auto mIt = msg.find("method");
    if (mIt == msg.end()) {
      // A reply to a request of ours (we send none): ignored.
      if (hasId && (msg.contains("result") || msg.contains("error"))) continue;
      writer.Send(ErrorMessage(id, kInvalidRequest, "invalid request: missing method"));
      continue;
    }
    if (!mIt->is_string()) {
      if (hasId) writer.Send(ErrorMessage(id, kInvalidRequest, "invalid request: bad method"));
      continue;
    }
    const std::string method = mIt->get<std::string>();
    static const json::Value kNoParams = nullptr;
    auto pIt = msg.find("params");
    const bool hasParams = pIt != msg.end();

    if (!hasId) {  // notification: never answered
      if (method == "notifications/cancelled" && hasParams && pIt->is_object()) {
        auto rid = pIt->find("requestId");
        if (rid != pIt->end() && (rid->is_string() || rid->is_number())) {
          std::lock_guard lock(s.mu);
          auto f = s.inflight.find(json::Write(ToOrdered(*rid)));
          if (f != s.inflight.end()) {
            f->second.suppressed = true;
            f->second.cancel.Cancel();
          }
        }
      }
      continue;
    }

    if (method == "initialize") {
      auto r = s.Initialize(hasParams ? *pIt : kNoParams);
      writer.Send(ResultMessage(id, std::move(*r)));
      continue;
    }
    if (method != "ping") {
      std::lock_guard lock(s.mu);
      if (!s.initialized) {
        writer.Send(ErrorMessage(id, kInvalidRequest,
                                 "method " + Quote(method) + " is invalid before initialize"));
        continue;
      }
    }
    if (method == "tools/call" && !hasParams) {
      writer.Send(ErrorMessage(id, kInvalidRequest, "invalid request: missing params"));
      continue;
    }

    const std::string key = json::Write(id);
    CallContext ctx{CancelToken::Make()};
    {
      std::lock_guard lock(s.mu);
      s.inflight[key] = Impl::InFlight{ctx.cancel, false};
    }
    json::Value params = hasParams ? std::move(*pIt) : json::Value(nullptr);
    msg = nullptr;
    pool.Submit([&s, &writer, key, id, method, params = std::move(params), ctx]() mutable {
      RpcResult r = s.Handle(method, params, ctx);
      params = nullptr;
      bool suppressed = false;
      {
        std::lock_guard lock(s.mu);
        auto f = s.inflight.find(key);
        if (f != s.inflight.end()) {
          suppressed = f->second.suppressed;
          s.inflight.erase(f);
        }
      }
      if (suppressed) return;
      if (r) {
        writer.Send(ResultMessage(id, std::move(*r)));
      } else {
        writer.Send(ErrorMessage(id, r.error().code, r.error().message));
      }
    });
  }

  // The client has gone: network work in flight is cancelled, file work is
  // left to finish, and every request ends before serving returns.
  {
    std::lock_guard lock(s.mu);
    for (auto& [k, f] : s.inflight) f.cancel.Cancel();
  }
  pool.Wait();
  return {};
}

}  // namespace korvi::mcp
