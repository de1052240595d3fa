// The Streamable HTTP endpoint: its routes, the checks every request passes
// first, legacy sessions and their streams, and the replies (one JSON
// object, or an event stream for a request whose notifications travel with
// it). HTTP itself (connections, framing, limits) is the httpd library's.
#include "mcp/http_transport.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "httpd/server.h"
#include "mcp/http_exchange.h"
#include "mcp/http_internal.h"
#include "mcp/internal.h"
#include "platform/stdio.h"

namespace korvi::mcp {
using http::Answer;
using http::Busy;
using http::Event;
using http::Exchange;
using http::Json;
using http::kEvents;
using http::kJson;
using http::kPing;
using http::Quoted;
using http::Refused;
using http::Request;
using http::Response;
using http::Session;
using http::Slot;
using http::StreamHead;

// Impl is both the httpd handler and the state that requests share. The library calls Admit on a
// request's head, Serve on the whole request, and Refusal for the refusals it makes itself. Shared
// state is the session map under mu, plus the counters of requests in flight and of open streams,
// which Slot objects take against the configured limits.
struct HttpServer::Impl final : httpd::Handler {
  // Members are initialized in declaration order, so workers exists before NewDispatcher receives
  // it for modern; moving workers below modern would hand the dispatcher an unconstructed object.
  Impl(McpServer::Impl& s, HttpOptions o)
      : srv(s),
        options(std::move(o)),
        workers(s.limits, s.endGrace),
        modern(NewDispatcher(s, workers)) {}

  McpServer::Impl& srv;
  HttpOptions options;
  // Filled by Bind or Unbound, and compared with the Origin header as whole strings, so scheme,
  // host and port must all match.
  std::vector<std::string> origins;
  std::unique_ptr<httpd::Server> http;
  httpd::Limits limits;
  Workers workers;
  std::shared_ptr<rpc::Handler> modern;  // stateless: its lifecycle is never used
  // Guards the sessions map and the used time of each session in it; a session's own stream and
  // closed flag are under that session's mu.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  // Passed to each Slot and to held exchanges; a Slot that cannot take a unit under the limit
  // reports !Ok and the request gets 503.
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::size_t> streams{0};

  std::optional<Response> Admit(const Request& req) override;
  void Serve(Request req, std::shared_ptr<Answer> answer) override;
  // A 503 becomes the Busy reply; every other status becomes a JSON-RPC error body with
  // kServerError.
  Response Refusal(int status, std::string message) override {
    if (status == 503) return Busy(message);
    return Refused(status, kServerError, message);
  }

  void Post(const Request& req, std::shared_ptr<Answer> answer);
  void Modern(const Request& req, std::shared_ptr<Answer> answer, rpc::Incoming& in,
              const json::Value& meta);
  void Legacy(const Request& req, std::shared_ptr<Answer> answer, rpc::Incoming& in);
  bool Batch(const Request& req, std::shared_ptr<Answer>& answer);
  void Get(const Request& req, std::shared_ptr<Answer> answer);
  void Delete(const Request& req, std::shared_ptr<Answer> answer);
  std::shared_ptr<Session> FindSession(const Request& req, Answer& answer);
};

// Host and Origin (DNS rebinding), then the token, on the head alone: a
// refused request runs no method and its body is never read.
std::optional<Response> HttpServer::Impl::Admit(const Request& req) {
  // The query string is cut off before matching: "/mcp?x=1" gives "/mcp", while "/mcp/" is 404.
  // With no '?', find gives npos and substr keeps the whole target.
  const std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  if (path != "/mcp") return Refused(404, kServerError, "Not Found");
  if (IsLoopbackHost(options.host) && !IsLoopbackHost(http::HostName(req.Value("Host")))) {
    return Refused(403, kServerError, "Forbidden: the Host header names no loopback address");
  }
  // A request with no Origin header passes this check; one that carries Origin must name an
  // allowed origin.
  if (auto origin = req.Header("Origin")) {
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end()) {
      return Refused(403, kServerError, "Forbidden: origin not allowed");
    }
  }
  if (!options.token.empty()) {
    // The scheme is case-insensitive; spaces may follow it.
    const std::string_view auth = req.Header("Authorization").value_or("");
    // The split is at the first space: "Bearer  abc" gives scheme "Bearer" and " abc", trimmed to
    // "abc". A header with no space, or no header at all, is refused with 401.
    const auto space = auth.find(' ');
    const bool ok = space != std::string_view::npos &&
                    http::SameAscii(auth.substr(0, space), "bearer") &&
                    http::SameSecret(TrimAscii(auth.substr(space)), options.token);
    if (!ok) {
      Response r = Refused(401, kServerError, "Unauthorized: a valid bearer token is required");
      r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"korvi-mcp\"");
      return r;
    }
  }
  // This runs after the token check, so an unauthenticated PUT gets 401, not 405.
  if (req.method != "POST" && req.method != "GET" && req.method != "DELETE") {
    Response r = Refused(405, kServerError, "Method Not Allowed");
    r.headers.emplace_back("Allow", "GET, POST, DELETE");
    return r;
  }
  return std::nullopt;
}

// Admit let only POST, GET and DELETE through, so anything reaching the last line is DELETE.
void HttpServer::Impl::Serve(Request req, std::shared_ptr<Answer> answer) {
  if (req.method == "POST") return Post(req, std::move(answer));
  if (req.method == "GET") return Get(req, std::move(answer));
  Delete(req, std::move(answer));
}

void HttpServer::Impl::Post(const Request& req, std::shared_ptr<Answer> answer) {
  const std::string accept = req.Value("Accept");
  if (!http::Accepts(accept, kJson) || !http::Accepts(accept, kEvents)) {
    return answer->Reply(
        Refused(406, kServerError,
                "Not Acceptable: Client must accept both application/json and text/event-stream"));
  }
  if (!http::IsJson(req.Value("Content-Type"))) {
    return answer->Reply(Refused(415, kServerError,
                                 "Unsupported Media Type: Content-Type must be application/json"));
  }
  // Batch returns false when no legacy session that takes batches exists; the array then goes
  // through Classify like any body and is answered by what that yields.
  if (rpc::IsBatch(req.body) && Batch(req, answer)) return;
  rpc::Incoming in = rpc::Classify(req.body);
  switch (in.kind) {
    case rpc::Incoming::Kind::kInvalid:
      return answer->Reply(Json(400, rpc::ErrorText(in.id, *in.error)));
    case rpc::Incoming::Kind::kReply:
      // A client's reply (an id with a result) is acknowledged with 202 and dropped.
      return answer->Reply(Json(202, ""));
    case rpc::Incoming::Kind::kNotification:
    case rpc::Incoming::Kind::kRequest:
      break;
  }
  // A _meta that names a protocol version sends the request down the stateless path, whatever
  // session header it carries.
  if (const json::Value* meta = ModernMeta(in.msg.params)) {
    return Modern(req, std::move(answer), in, *meta);
  }
  // A header claiming the modern revision on a body that names none is a 400, not a fallback to
  // legacy.
  if (req.Value("MCP-Protocol-Version") == kModernRevision) {
    return answer->Reply(Json(
        400, rpc::ErrorText(
                 in.id, {kHeaderMismatch, "Header mismatch: MCP-Protocol-Version header value '" +
                                              std::string(kModernRevision) +
                                              "' does not match the request body, which names no "
                                              "protocol version"})));
  }
  Legacy(req, std::move(answer), in);
}

void HttpServer::Impl::Modern(const Request& req, std::shared_ptr<Answer> answer, rpc::Incoming& in,
                              const json::Value& meta) {
  const rpc::Message& msg = in.msg;
  const std::string& id = in.id;
  // Each mismatch is a 400 carrying the request's id and kHeaderMismatch.
  auto mismatch = [&](const std::string& what) {
    answer->Reply(Json(400, rpc::ErrorText(id, {kHeaderMismatch, "Header mismatch: " + what})));
  };
  const auto version = req.Header("MCP-Protocol-Version");
  // The header must be present even when the body's version is absent or not a string; only a
  // string body value is compared.
  if (!version) return mismatch("missing MCP-Protocol-Version header");
  const json::Value& bodyVersion = meta["io.modelcontextprotocol/protocolVersion"];
  if (bodyVersion.is_string() && bodyVersion.get_ref<const std::string&>() != *version) {
    return mismatch("MCP-Protocol-Version header value " + Quoted(*version) +
                    " does not match body value " +
                    Quoted(bodyVersion.get_ref<const std::string&>()));
  }
  // No notification of this era travels over HTTP: accepted, unused.
  if (in.kind == rpc::Incoming::Kind::kNotification) return answer->Reply(Json(202, ""));
  const auto method = req.Header("Mcp-Method");
  if (!method) return mismatch("missing Mcp-Method header");
  if (*method != msg.method) {
    return mismatch("Mcp-Method header value " + Quoted(*method) + " does not match body value " +
                    Quoted(msg.method));
  }
  // For these three methods the decoded Mcp-Name must equal params.name (params.uri for
  // resources/read). For example, tools/call on "echo" needs header "echo" or its encoded form. A
  // missing or non-string body field always mismatches and is quoted as "".
  if (msg.method == "tools/call" || msg.method == "prompts/get" || msg.method == "resources/read") {
    const auto raw = req.Header("Mcp-Name");
    if (!raw) return mismatch("missing Mcp-Name header");
    const auto name = http::HeaderValue(*raw);
    if (!name) return mismatch("Mcp-Name header value is malformed");
    const char* field = msg.method == "resources/read" ? "uri" : "name";
    const json::Value* body = nullptr;
    if (auto it = msg.params.find(field); it != msg.params.end()) body = &*it;
    if (!body || !body->is_string() || body->get_ref<const std::string&>() != *name) {
      return mismatch(
          "Mcp-Name header value " + Quoted(*name) + " does not match body value " +
          Quoted(body && body->is_string() ? body->get_ref<const std::string&>() : std::string()));
    }
  }
  // The slot is taken only after every header check, so refused requests never count against
  // inFlight; the Exchange holds it from here.
  auto slot = std::make_shared<Slot>(inFlight, options.inFlight);
  if (!slot->Ok()) return answer->Reply(Busy("too many requests in flight"));
  // Each request stands alone: a connection of its own, so that ids of
  // different clients never meet.
  Exchange::Setup x;
  x.answer = std::move(answer);
  // Each request gets its own connection, which no session shares.
  x.conn = rpc::NewConnection();
  x.id = id;
  x.modern = true;
  x.slot = std::move(slot);
  // A request streams when it asked for progress or set a log level, so those notifications reach
  // the client before the reply.
  x.stream = meta.contains("progressToken") || meta.contains("io.modelcontextprotocol/logLevel");
  x.streams = &streams;
  x.streamLimit = options.streams;
  x.tick = options.keepAlive;
  // The connection is copied out before x is moved into the Exchange.
  auto conn = x.conn;
  rpc::Begin(conn, modern, in, std::make_shared<Exchange>(std::move(x)), req.body.size());
}

void HttpServer::Impl::Legacy(const Request& req, std::shared_ptr<Answer> answer,
                              rpc::Incoming& in) {
  const std::size_t bytes = req.body.size();
  // Only an initialize request with an id opens a session; an initialize notification falls
  // through to FindSession like any other message.
  if (in.msg.method == "initialize" && in.kind == rpc::Incoming::Kind::kRequest) {
    auto session = std::make_shared<Session>();
    session->dispatcher = NewDispatcher(srv, workers);
    // 16 bytes give a 32-character id.
    std::string sid = http::RandomHex(16);
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      // Sessions idle for sessionIdle or longer are closed and dropped before the capacity check,
      // so stale ones free room. With the default of one hour, a session last used two hours ago
      // goes.
      std::erase_if(sessions, [&](const auto& e) {
        if (now - e.second->used < options.sessionIdle) return false;
        e.second->Close();
        return true;
      });
      // Nothing has been inserted yet, so a refusal leaves the map unchanged.
      if (sessions.size() >= options.sessions) return answer->Reply(Busy("too many sessions"));
      session->used = now;
      // The session is listed before initialize runs, so the id exists when finish adds its
      // header; finish erases it again when initialize fails.
      sessions.emplace(sid, session);
    }
    Exchange::Setup x;
    x.answer = answer;
    x.conn = session->conn;
    x.id = in.id;
    auto exchange = std::make_shared<Exchange>(std::move(x));
    exchange->finish = [this, sid](Response& r, bool ok) {
      if (ok) {
        r.headers.emplace_back("Mcp-Session-Id", sid);
        return;
      }
      std::lock_guard lock(mu);  // refused: no session
      sessions.erase(sid);
    };
    rpc::Begin(session->conn, session->dispatcher, in, std::move(exchange), bytes);
    return;
  }
  auto session = FindSession(req, *answer);
  if (!session) return;
  // The header is optional on legacy requests, but when present it must name a legacy revision;
  // the echoed value is cut to 64 characters.
  if (auto v = req.Header("MCP-Protocol-Version")) {
    if (!FindLegacyRevision(*v)) {  // the revisions a legacy session may name
      return answer->Reply(
          Refused(400, kServerError,
                  "Bad Request: Unsupported protocol version: " + std::string(v->substr(0, 64))));
    }
  }
  // A notification is handed to the session's dispatcher with no sink and acknowledged with 202 at
  // once.
  if (in.kind == rpc::Incoming::Kind::kNotification) {
    rpc::Begin(session->conn, session->dispatcher, in, nullptr, bytes);
    return answer->Reply(Json(202, ""));
  }
  auto slot = std::make_shared<Slot>(inFlight, options.inFlight);
  if (!slot->Ok()) return answer->Reply(Busy("too many requests in flight"));
  Exchange::Setup x;
  x.answer = std::move(answer);
  x.conn = session->conn;
  x.id = in.id;
  x.slot = std::move(slot);
  // A request that asked for progress hears it on an event stream.
  const auto& params = in.msg.params;
  // _meta is looked up only when params is an object. Unlike the modern path, only progressToken
  // asks for a stream here.
  const auto meta = params.is_object() ? params.find("_meta") : params.end();
  x.stream = meta != params.end() && meta->is_object() && meta->contains("progressToken");
  x.tick = options.keepAlive;
  rpc::Begin(session->conn, session->dispatcher, in, std::make_shared<Exchange>(std::move(x)),
             bytes);
}

// A batch in a legacy session whose revision takes batches (2025-03-26),
// served through the shared batch intake and answered as one array (202
// when nothing in it is answered). False when it is not served here: it is
// then refused as any batch is.
bool HttpServer::Impl::Batch(const Request& req, std::shared_ptr<Answer>& answer) {
  const auto sid = req.Header("Mcp-Session-Id");
  if (!sid) return false;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(std::string(*sid));
    if (it == sessions.end()) return false;
    // Touching used keeps a session that is receiving batches from being pruned as idle.
    it->second->used = std::chrono::steady_clock::now();
    session = it->second;
  }
  // The dispatcher's framing for the session decides whether batches are taken.
  if (!session->dispatcher->FramingOf(nullptr).batches) return false;
  auto slot = std::make_shared<Slot>(inFlight, options.inFlight);
  if (!slot->Ok()) {
    answer->Reply(Busy("too many requests in flight"));
    // True because the batch has been answered, even though with 503.
    return true;
  }
  rpc::BatchOutput out;
  // The batch's array, 202 when nothing in it is answered, or one error (400)
  // when the batch itself was refused.
  out.reply = [answer, slot](std::string reply) {
    Response r;
    r.body.swap(reply);
    r.status = r.body.empty() ? 202 : r.body[0] == '[' ? 200 : 400;
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", kJson);
    answer->Reply(std::move(r));
  };
  rpc::ServeBatch(req.body, session->conn, session->dispatcher, std::move(out));
  return true;
}

// On failure this has already replied, so callers return on null.
std::shared_ptr<Session> HttpServer::Impl::FindSession(const Request& req, Answer& answer) {
  const auto sid = req.Header("Mcp-Session-Id");
  if (!sid) {
    answer.Reply(Refused(400, kServerError, "Bad Request: Mcp-Session-Id header is required"));
    return nullptr;
  }
  std::lock_guard lock(mu);
  auto it = sessions.find(std::string(*sid));
  if (it == sessions.end()) {
    answer.Reply(Refused(404, kServerError, "Session not found"));
    return nullptr;
  }
  it->second->used = std::chrono::steady_clock::now();
  return it->second;
}

void HttpServer::Impl::Get(const Request& req, std::shared_ptr<Answer> answer) {
  // A modern client without a session has no stream to open; the reply is 405 with only POST
  // allowed.
  if (!req.Has("Mcp-Session-Id") && req.Value("MCP-Protocol-Version") == kModernRevision) {
    Response r = Refused(405, kServerError, "Method Not Allowed");
    r.headers.emplace_back("Allow", "POST");
    return answer->Reply(std::move(r));
  }
  if (!http::Accepts(req.Value("Accept"), kEvents)) {
    return answer->Reply(
        Refused(406, kServerError, "Not Acceptable: Client must accept text/event-stream"));
  }
  auto session = FindSession(req, *answer);
  if (!session) return;
  // The session's lock covers the check and the assignment, so of two concurrent GETs the second
  // gets 409.
  std::unique_lock lock(session->mu);
  if (session->stream) {
    return answer->Reply(
        Refused(409, kServerError, "Conflict: Only one SSE stream is allowed per session"));
  }
  // This catches a session closed between the lookup and taking its lock.
  if (session->closed) return answer->Reply(Refused(404, kServerError, "Session not found"));
  // The on-close callback captures the slot, so the stream counts against options.streams until it
  // ends.
  auto slot = std::make_shared<Slot>(streams, options.streams);
  if (!slot->Ok()) return answer->Reply(Busy("too many open streams"));
  // Nothing of ours is ever sent unasked: the stream carries comments that
  // keep it open, until the session ends or the client leaves.
  session->stream = answer;
  answer->Open(StreamHead(), options.keepAlive, kPing,
               [weak = std::weak_ptr<Session>(session), answer = answer.get(), slot](bool) {
                 auto s = weak.lock();
                 if (!s) return;
                 std::lock_guard lock(s->mu);
                 if (s->stream.get() == answer) s->stream.reset();
               });
}

void HttpServer::Impl::Delete(const Request& req, std::shared_ptr<Answer> answer) {
  if (!req.Has("Mcp-Session-Id") && req.Value("MCP-Protocol-Version") == kModernRevision) {
    Response r = Refused(405, kServerError, "Method Not Allowed");
    r.headers.emplace_back("Allow", "POST");
    return answer->Reply(std::move(r));
  }
  auto session = FindSession(req, *answer);
  if (!session) return;
  {
    std::lock_guard lock(mu);
    // The session is erased by the header's value under mu, and closed after mu is released.
    sessions.erase(req.Value("Mcp-Session-Id"));
  }
  session->Close();
  answer->Reply(Json(200, ""));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The requests still running finish (their answers go nowhere), then the
// HTTP server goes, while the sessions and counts its connections hold are
// still there.
HttpServer::~HttpServer() {
  // Stop closes every session and stops the listener before the workers are drained.
  Stop();
  impl_->workers.Drain();
  impl_->http.reset();
}

namespace {

// Maps the options onto the library's limits; the read timeout becomes stall.
httpd::Limits LimitsOf(const HttpOptions& o) {
  httpd::Limits l;
  l.body = o.maxBody;
  l.connections = o.connections;
  l.unreadBytes = o.unreadBytes;
  l.idle = o.idle;
  l.request = o.request;
  l.stall = o.read;
  // With threads 0, hardware_concurrency is clamped to 1..4: 16 cores give 4, and a reported 0
  // gives 1.
  l.threads =
      o.threads ? o.threads : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  return l;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::Bind(McpServer& server, HttpOptions options) {
  auto impl = std::make_unique<Impl>(*server.impl_, std::move(options));
  Impl& s = *impl;
  const HttpOptions& o = s.options;
  s.limits = LimitsOf(o);
  // Port may be 0 here; the port actually bound is read back from the server below.
  auto bound = httpd::Server::Bind(s, o.host, o.port, s.limits);
  if (!bound) return std::unexpected(bound.error());
  s.http = std::move(*bound);
  const int port = s.http->Port();
  // An IPv6 literal is bracketed for a URL: "::1" becomes "[::1]".
  const std::string hostPart = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  s.origins = o.allowedOrigins;
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) {
    s.origins.push_back(std::string("http://") + h + ":" + std::to_string(port));
  }
  // A loopback host spelled otherwise than these three also becomes an allowed origin.
  if (hostPart != "127.0.0.1" && hostPart != "localhost" && hostPart != "[::1]" &&
      IsLoopbackHost(o.host)) {
    s.origins.push_back("http://" + hostPart + ":" + std::to_string(port));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

// No listener is made, so Port is 0 and Run fails; only Feed serves requests, with the same limits
// and allowed origins.
std::unique_ptr<HttpServer> HttpServer::Unbound(McpServer& server, HttpOptions options) {
  auto impl = std::make_unique<Impl>(*server.impl_, std::move(options));
  impl->limits = LimitsOf(impl->options);
  impl->origins = impl->options.allowedOrigins;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::Port() const { return impl_->http ? impl_->http->Port() : 0; }

std::string HttpServer::Url() const {
  const std::string& h = impl_->options.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return "http://" + host + ":" + std::to_string(Port()) + "/mcp";
}

Result<void> HttpServer::Run() {
  // Fails on a server made by Unbound.
  if (!impl_->http) return std::unexpected(Error{"no address to serve"});
  platform::IgnoreBrokenPipe();    // a client that leaves mid-reply ends only its exchange
  platform::RaiseOpenFileLimit();  // every connection is a descriptor
  // Blocks until Stop is called.
  impl_->http->Run();
  return {};
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    // Sessions are closed under mu, so none is added or erased meanwhile.
    for (auto& [id, session] : impl_->sessions) session->Close();
  }
  if (impl_->http) impl_->http->Stop();
}

std::string HttpServer::Feed(std::string_view bytes) {
  return httpd::ServeBytes(*impl_, bytes, impl_->limits);
}

}  // namespace korvi::mcp
