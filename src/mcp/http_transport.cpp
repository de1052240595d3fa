// The Streamable HTTP server: the endpoint's routes, the checks every
// request passes first, legacy sessions and their streams, and the replies
// (one JSON object, or an event stream for a request whose notifications
// travel with it). cpp-httplib's header-only form (third_party/) serves on
// every system, in a namespace of its own so that it never meets a compiled
// cpp-httplib linked into the same program.

// The library's listen backlog of 5 drops connections that arrive
// together (a client opening 64 at once waits a second for a SYN retry, or
// is reset); the connection limit below is what bounds them.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
// The library uses std::exception_ptr without including <exception>, which
// libc++ does not bring in through its other headers.
#include <exception>
#define httplib korvi_vendored_httplib
#include "cpp-httplib/httplib.h"
#undef httplib

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "mcp/http_internal.h"
#include "mcp/http_transport.h"
#include "mcp/internal.h"
#include "platform/stdio.h"

namespace korvi::mcp {
namespace web = korvi_vendored_httplib;
namespace {

constexpr std::string_view kModern = "2026-07-28";
// The versions a legacy session may name in MCP-Protocol-Version.
constexpr std::string_view kLegacyVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                "2024-11-05"};
constexpr int kHeaderMismatch = -32020;
constexpr int kServerError = -32000;  // a transport-level refusal

constexpr const char* kJson = "application/json";
constexpr const char* kEvents = "text/event-stream";

// A connection read on a refusal thread, because every connection thread is
// taken: its request gets 503 and the connection is closed.
thread_local bool tOverflow = false;

// The connection threads: started on demand up to the limit. A connection
// beyond them waits for one of a few refusal threads, never on the thread
// that accepts connections, so a client that sends nothing there holds up
// no other; the request's own deadline bounds how long it takes.
class ConnectionThreads final : public web::TaskQueue {
 public:
  static constexpr std::size_t kRefusers = 4;
  explicit ConnectionThreads(std::size_t limit) : limit_(limit) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mu_);
      const bool full = normal_.idle == 0 && threads_.size() - overflowThreads_ >= limit_;
      Lane& lane = full ? overflow_ : normal_;
      lane.jobs.push_back(std::move(fn));
      if (lane.idle > 0) {
        --lane.idle;  // taken by the thread woken below
      } else if (&lane == &normal_ || overflowThreads_ < kRefusers) {
        const bool refuser = &lane == &overflow_;
        if (refuser) ++overflowThreads_;
        threads_.emplace_back([this, refuser] { Work(refuser); });
      }
    }
    cv_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
  };
  void Work(bool refuser) {
    tOverflow = refuser;
    Lane& lane = refuser ? overflow_ : normal_;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !lane.jobs.empty(); });
      if (lane.jobs.empty()) return;
      auto fn = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      ++lane.idle;
    }
  }
  std::size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  Lane normal_;
  Lane overflow_;
  std::vector<std::thread> threads_;  // connection and refusal threads
  std::size_t overflowThreads_ = 0;
  bool stopping_ = false;
};

// The messages of one request, from the thread that runs it to the one
// that answers the exchange.
class Exchange final : public rpc::Sink {
 public:
  void Put(std::string message, bool last) override {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(message));
      done_ = done_ || last;
    }
    cv_.notify_all();
  }
  // The final reply, once it has come.
  std::string Reply() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return messages_.empty() ? std::string() : std::move(messages_.back());
  }
  // Takes the messages that have come, waiting up to `wait` for one; `last`
  // tells whether the reply is among them.
  std::deque<std::string> Take(std::chrono::seconds wait, bool& last) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [this] { return !messages_.empty(); });
    last = done_;
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;
  bool done_ = false;
};

// A legacy client's session: its lifecycle (in its dispatcher), its
// requests in flight, and at most one GET stream.
struct Session {
  std::shared_ptr<rpc::Connection> conn = rpc::NewConnection();
  std::shared_ptr<rpc::Handler> dispatcher;
  std::chrono::steady_clock::time_point used;  // guarded by the server's mutex
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
  std::atomic<bool> streaming{false};

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    rpc::CancelAll(*conn);
  }
};

// A place counted against a limit while it is held.
class Slot {
 public:
  Slot(std::atomic<std::size_t>& count, std::size_t limit) : count_(count) {
    ok_ = count_.fetch_add(1) < limit;
  }
  ~Slot() { count_.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool Ok() const { return ok_; }

 private:
  std::atomic<std::size_t>& count_;
  bool ok_;
};

void Answer(web::Response& res, int status, const std::string& body) {
  res.status = status;
  if (!body.empty()) res.set_content(body, kJson);
}

void Refuse(web::Response& res, int status, int code, const std::string& message) {
  Answer(res, status, http::ErrorBody(code, message));
}

void Busy(web::Response& res, const std::string& what) {
  res.set_header("Retry-After", "1");
  Refuse(res, 503, kServerError, "Service Unavailable: " + what);
}

void StreamHeaders(web::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
}

bool WriteEvent(web::DataSink& sink, const std::string& message) {
  std::string event = "event: message\ndata: ";
  event += message;
  event += "\n\n";
  return sink.write(event.data(), event.size());
}

std::string Quoted(std::string_view s) { return "'" + std::string(s.substr(0, 200)) + "'"; }

}  // namespace

struct HttpServer::Impl {
  Impl(Server::Impl& s, HttpOptions o)
      : srv(s), options(std::move(o)), workers(ServeOptions(s)), modern(NewDispatcher(s)) {}

  Server::Impl& srv;
  HttpOptions options;
  std::vector<std::string> origins;
  web::Server http;
  int port = 0;
  rpc::Workers workers;
  std::shared_ptr<rpc::Handler> modern;  // stateless: its lifecycle is never used
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  std::atomic<std::size_t> inFlight{0};
  std::atomic<std::size_t> streams{0};
  std::atomic<bool> stopping{false};  // streams end at their next turn

  void Routes();
  bool Admit(const web::Request& req, web::Response& res);
  void Post(const web::Request& req, web::Response& res);
  void Modern(const web::Request& req, web::Response& res, rpc::Message& msg,
              const json::Value& meta);
  void Legacy(const web::Request& req, web::Response& res, rpc::Message& msg);
  bool Batch(const web::Request& req, web::Response& res);
  void Get(const web::Request& req, web::Response& res);
  void Delete(const web::Request& req, web::Response& res);
  std::shared_ptr<Session> FindSession(const web::Request& req, web::Response& res);
  void Reply(web::Response& res, const std::shared_ptr<rpc::Connection>& conn,
             const std::shared_ptr<rpc::Handler>& handler, rpc::Handler::Call call, std::string id,
             std::size_t bytes, bool stream, std::shared_ptr<Slot> slot);
};

// Host and Origin (DNS rebinding), then the token; a refused request runs
// no method and its connection is closed, its body unread.
bool HttpServer::Impl::Admit(const web::Request& req, web::Response& res) {
  auto close = [&] {
    res.set_header("Connection", "close");
    return false;
  };
  if (tOverflow) {
    Busy(res, "too many connections");
    return close();
  }
  if (req.path != "/mcp") {
    Refuse(res, 404, kServerError, "Not Found");
    return close();
  }
  if (IsLoopbackHost(options.host) &&
      !IsLoopbackHost(http::HostName(req.get_header_value("Host")))) {
    Refuse(res, 403, kServerError, "Forbidden: the Host header names no loopback address");
    return close();
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      Refuse(res, 403, kServerError, "Forbidden: origin not allowed");
      return close();
    }
  }
  if (!options.token.empty()) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string auth = req.get_header_value("Authorization");
    const bool ok = auth.size() > kBearer.size() && auth.starts_with(kBearer) &&
                    http::SameSecret(std::string_view(auth).substr(kBearer.size()), options.token);
    if (!ok) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"korvi-mcp\"");
      Refuse(res, 401, kServerError, "Unauthorized: a valid bearer token is required");
      return close();
    }
  }
  if (req.method != "POST" && req.method != "GET" && req.method != "DELETE") {
    res.set_header("Allow", "GET, POST, DELETE");
    Refuse(res, 405, kServerError, "Method Not Allowed");
    return close();
  }
  return true;
}

void HttpServer::Impl::Routes() {
  http.set_pre_routing_handler([this](const web::Request& req, web::Response& res) {
    return Admit(req, res) ? web::Server::HandlerResponse::Unhandled
                           : web::Server::HandlerResponse::Handled;
  });
  http.Post("/mcp", [this](const web::Request& req, web::Response& res) { Post(req, res); });
  http.Get("/mcp", [this](const web::Request& req, web::Response& res) { Get(req, res); });
  http.Delete("/mcp", [this](const web::Request& req, web::Response& res) { Delete(req, res); });
}

void HttpServer::Impl::Post(const web::Request& req, web::Response& res) {
  const std::string accept = req.get_header_value("Accept");
  if (!http::Accepts(accept, kJson) || !http::Accepts(accept, kEvents)) {
    Refuse(res, 406, kServerError,
           "Not Acceptable: Client must accept both application/json and text/event-stream");
    return;
  }
  if (!http::IsJson(req.get_header_value("Content-Type"))) {
    Refuse(res, 415, kServerError, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (rpc::IsBatch(req.body) && Batch(req, res)) return;
  auto read = rpc::ReadMessage(req.body);
  if (!read) {
    Answer(res, 400, rpc::ErrorText("", read.error()));
    return;
  }
  rpc::Message& msg = *read;
  if (msg.hasId && msg.id.empty()) {
    Refuse(res, 400, kInvalidRequest, "invalid request: bad id");
    return;
  }
  const std::string id = msg.hasId ? msg.id : std::string();  // none: no id member
  if (!msg.jsonrpcValid) {
    Answer(res, 400,
           rpc::ErrorText(id, {kInvalidRequest, "invalid request: jsonrpc must be \"2.0\""}));
    return;
  }
  if (!msg.hasMethod) {
    if (msg.hasId && msg.hasResult) {  // a reply to a request of ours (we send none)
      res.status = 202;
      return;
    }
    Answer(res, 400, rpc::ErrorText(id, {kInvalidRequest, "invalid request: missing method"}));
    return;
  }
  if (!msg.methodIsString) {
    Answer(res, 400, rpc::ErrorText(id, {kInvalidRequest, "invalid request: bad method"}));
    return;
  }
  if (const json::Value* meta = ModernMeta(msg.params)) {
    Modern(req, res, msg, *meta);
    return;
  }
  if (req.get_header_value("MCP-Protocol-Version") == kModern) {
    Answer(res, 400,
           rpc::ErrorText(id, {kHeaderMismatch,
                               "Header mismatch: MCP-Protocol-Version header value '2026-07-28' "
                               "does not match the request body, which names no protocol "
                               "version"}));
    return;
  }
  Legacy(req, res, msg);
}

void HttpServer::Impl::Modern(const web::Request& req, web::Response& res, rpc::Message& msg,
                              const json::Value& meta) {
  const std::string id = msg.hasId ? msg.id : std::string();  // none: no id member
  auto mismatch = [&](const std::string& what) {
    Answer(res, 400, rpc::ErrorText(id, {kHeaderMismatch, "Header mismatch: " + what}));
  };
  if (!req.has_header("MCP-Protocol-Version"))
    return mismatch("missing MCP-Protocol-Version header");
  const std::string version = req.get_header_value("MCP-Protocol-Version");
  const json::Value& bodyVersion = meta["io.modelcontextprotocol/protocolVersion"];
  if (bodyVersion.is_string() && bodyVersion.get_ref<const std::string&>() != version) {
    return mismatch("MCP-Protocol-Version header value " + Quoted(version) +
                    " does not match body value " +
                    Quoted(bodyVersion.get_ref<const std::string&>()));
  }
  if (!msg.hasId) {  // no notification of this era travels over HTTP: accepted, unused
    res.status = 202;
    return;
  }
  if (!req.has_header("Mcp-Method")) return mismatch("missing Mcp-Method header");
  const std::string method = req.get_header_value("Mcp-Method");
  if (method != msg.method) {
    return mismatch("Mcp-Method header value " + Quoted(method) + " does not match body value " +
                    Quoted(msg.method));
  }
  if (msg.method == "tools/call" || msg.method == "prompts/get" || msg.method == "resources/read") {
    if (!req.has_header("Mcp-Name")) return mismatch("missing Mcp-Name header");
    const std::string raw = req.get_header_value("Mcp-Name");
    const auto name = http::HeaderValue(raw);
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
  const bool notified =
      meta.contains("progressToken") || meta.contains("io.modelcontextprotocol/logLevel");
  auto slot = std::make_shared<Slot>(inFlight, options.inFlight);
  if (!slot->Ok()) return Busy(res, "too many requests in flight");
  rpc::Handler::Call call = modern->OnRequest(msg);
  if (call.refusal) {
    Answer(res, call.refusal->code == kMethodNotFound ? 404 : 400,
           rpc::ErrorText(id, *call.refusal));
    return;
  }
  const bool held = call.run == rpc::Run::kHeld;
  if (held) {
    slot = std::make_shared<Slot>(streams, options.streams);
    if (!slot->Ok()) return Busy(res, "too many open streams");
  }
  // Each request stands alone: a connection of its own, so that ids of
  // different clients never meet.
  Reply(res, rpc::NewConnection(), modern, std::move(call), msg.id, req.body.size(),
        held || notified, std::move(slot));
}

void HttpServer::Impl::Legacy(const web::Request& req, web::Response& res, rpc::Message& msg) {
  const std::string id = msg.hasId ? msg.id : std::string();  // none: no id member
  if (msg.method == "initialize" && msg.hasId) {
    auto session = std::make_shared<Session>();
    session->dispatcher = NewDispatcher(srv);
    std::string sid = http::RandomHex(16);
    {
      std::lock_guard lock(mu);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(sessions, [&](const auto& e) {
        if (now - e.second->used < options.sessionIdle) return false;
        e.second->Close();
        return true;
      });
      if (sessions.size() >= options.sessions) return Busy(res, "too many sessions");
      session->used = now;
      sessions.emplace(sid, session);
    }
    rpc::Handler::Call call = session->dispatcher->OnRequest(msg);
    std::string reply;
    if (call.refusal) {
      reply = rpc::ErrorText(id, *call.refusal);
    } else {
      auto exchange = std::make_shared<Exchange>();
      workers.Start(session->conn, session->dispatcher, std::move(call), id, exchange,
                    req.body.size());
      reply = exchange->Reply();
    }
    if (reply.find("\"result\":") == std::string::npos) {  // refused: no session
      std::lock_guard lock(mu);
      sessions.erase(sid);
    } else {
      res.set_header("Mcp-Session-Id", sid);
    }
    Answer(res, 200, reply);
    return;
  }
  auto session = FindSession(req, res);
  if (!session) return;
  if (req.has_header("MCP-Protocol-Version")) {
    const std::string v = req.get_header_value("MCP-Protocol-Version");
    if (std::find(std::begin(kLegacyVersions), std::end(kLegacyVersions), v) ==
        std::end(kLegacyVersions)) {
      Refuse(res, 400, kServerError,
             "Bad Request: Unsupported protocol version: " + v.substr(0, 64));
      return;
    }
  }
  if (!msg.hasId) {
    session->dispatcher->OnNotification(*session->conn, msg.method, msg.params);
    res.status = 202;
    return;
  }
  auto slot = std::make_shared<Slot>(inFlight, options.inFlight);
  if (!slot->Ok()) return Busy(res, "too many requests in flight");
  // A request that asked for progress hears it on an event stream.
  const auto meta = msg.params.is_object() ? msg.params.find("_meta") : msg.params.end();
  const bool notified =
      meta != msg.params.end() && meta->is_object() && meta->contains("progressToken");
  rpc::Handler::Call call = session->dispatcher->OnRequest(msg);
  if (call.refusal) {
    Answer(res, 200, rpc::ErrorText(id, *call.refusal));
    return;
  }
  Reply(res, session->conn, session->dispatcher, std::move(call), id, req.body.size(), notified,
        std::move(slot));
}

// A batch in a legacy session whose revision takes batches (2025-03-26),
// served through the shared batch intake and answered as one array (202
// when nothing in it is answered). False when it is not served here: it is
// then refused as any batch is.
bool HttpServer::Impl::Batch(const web::Request& req, web::Response& res) {
  if (!req.has_header("Mcp-Session-Id")) return false;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(req.get_header_value("Mcp-Session-Id"));
    if (it == sessions.end()) return false;
    it->second->used = std::chrono::steady_clock::now();
    session = it->second;
  }
  if (!session->dispatcher->FramingOf(nullptr).batches) return false;
  Slot slot(inFlight, options.inFlight);
  if (!slot.Ok()) {
    Busy(res, "too many requests in flight");
    return true;
  }
  auto exchange = std::make_shared<Exchange>();
  rpc::BatchOutput out;
  out.reply = [exchange](std::string reply) { exchange->Put(std::move(reply), true); };
  rpc::ServeBatch(req.body, session->conn, session->dispatcher, workers, std::move(out));
  const std::string reply = exchange->Reply();
  if (reply.empty()) {
    res.status = 202;
  } else {
    Answer(res, reply.front() == '[' ? 200 : 400, reply);  // one error: the batch was refused
  }
  return true;
}

std::shared_ptr<Session> HttpServer::Impl::FindSession(const web::Request& req,
                                                       web::Response& res) {
  if (!req.has_header("Mcp-Session-Id")) {
    Refuse(res, 400, kServerError, "Bad Request: Mcp-Session-Id header is required");
    return nullptr;
  }
  std::lock_guard lock(mu);
  auto it = sessions.find(req.get_header_value("Mcp-Session-Id"));
  if (it == sessions.end()) {
    Refuse(res, 404, kServerError, "Session not found");
    return nullptr;
  }
  it->second->used = std::chrono::steady_clock::now();
  return it->second;
}

void HttpServer::Impl::Reply(web::Response& res, const std::shared_ptr<rpc::Connection>& conn,
                             const std::shared_ptr<rpc::Handler>& handler, rpc::Handler::Call call,
                             std::string id, std::size_t bytes, bool stream,
                             std::shared_ptr<Slot> slot) {
  auto exchange = std::make_shared<Exchange>();
  workers.Start(conn, handler, std::move(call), id, exchange, bytes);
  if (!stream) {
    Answer(res, 200, exchange->Reply());
    return;
  }
  // The messages go out as they come; the request ends with its reply, or
  // is cancelled when the client closes the stream first.
  StreamHeaders(res);
  auto ended = std::make_shared<bool>(false);
  const auto keepAlive = options.keepAlive;
  res.set_chunked_content_provider(
      kEvents,
      [this, exchange, ended, keepAlive](std::size_t, web::DataSink& sink) {
        if (stopping) return false;
        bool last = false;
        auto messages = exchange->Take(keepAlive, last);
        if (messages.empty() && !last) {
          return sink.is_writable() && sink.write(":\n\n", 3);
        }
        for (const auto& m : messages) {
          if (!WriteEvent(sink, m)) return false;
        }
        if (last) {
          *ended = true;
          sink.done();
        }
        return true;
      },
      [conn, id, ended, slot](bool) {
        if (!*ended) rpc::CancelRequest(*conn, id);
      });
}

void HttpServer::Impl::Get(const web::Request& req, web::Response& res) {
  if (!req.has_header("Mcp-Session-Id") &&
      req.get_header_value("MCP-Protocol-Version") == kModern) {
    res.set_header("Allow", "POST");
    Refuse(res, 405, kServerError, "Method Not Allowed");
    return;
  }
  if (!http::Accepts(req.get_header_value("Accept"), kEvents)) {
    Refuse(res, 406, kServerError, "Not Acceptable: Client must accept text/event-stream");
    return;
  }
  auto session = FindSession(req, res);
  if (!session) return;
  if (session->streaming.exchange(true)) {
    Refuse(res, 409, kServerError, "Conflict: Only one SSE stream is allowed per session");
    return;
  }
  auto slot = std::make_shared<Slot>(streams, options.streams);
  if (!slot->Ok()) {
    session->streaming = false;
    return Busy(res, "too many open streams");
  }
  // Nothing of ours is ever sent unasked: the stream carries comments that
  // keep it open, until the session ends or the client leaves.
  StreamHeaders(res);
  const auto keepAlive = options.keepAlive;
  res.set_chunked_content_provider(
      kEvents,
      [this, session, keepAlive](std::size_t, web::DataSink& sink) {
        if (stopping) return false;
        std::unique_lock lock(session->mu);
        if (!session->cv.wait_for(lock, keepAlive, [&] { return session->closed; })) {
          lock.unlock();
          return sink.is_writable() && sink.write(":\n\n", 3);
        }
        sink.done();
        return true;
      },
      [session, slot](bool) { session->streaming = false; });
}

void HttpServer::Impl::Delete(const web::Request& req, web::Response& res) {
  if (!req.has_header("Mcp-Session-Id") &&
      req.get_header_value("MCP-Protocol-Version") == kModern) {
    res.set_header("Allow", "POST");
    Refuse(res, 405, kServerError, "Method Not Allowed");
    return;
  }
  auto session = FindSession(req, res);
  if (!session) return;
  {
    std::lock_guard lock(mu);
    sessions.erase(req.get_header_value("Mcp-Session-Id"));
  }
  session->Close();
  res.status = 200;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Bind(Server& server, HttpOptions options) {
  auto impl = std::make_unique<Impl>(*server.impl_, std::move(options));
  Impl& s = *impl;
  const HttpOptions& o = s.options;
  const std::size_t threads = o.connections;
  s.http.new_task_queue = [threads] { return new ConnectionThreads(threads); };
  s.http.set_payload_max_length(o.maxBody);
  s.http.set_keep_alive_max_count(100000);
  s.http.set_keep_alive_timeout(o.idle.count());
  s.http.set_read_timeout(o.read.count(), 0);
  s.http.set_write_timeout(o.read.count(), 0);
  s.http.set_request_timeout(o.request.count());
  s.http.set_tcp_nodelay(true);
  s.Routes();
  const int port = o.port == 0 ? s.http.bind_to_any_port(o.host)
                               : (s.http.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port <= 0) {
    return std::unexpected(Error{"cannot listen on " + o.host + ":" + std::to_string(o.port)});
  }
  s.port = port;
  const std::string hostPart = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  s.origins = o.allowedOrigins;
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) {
    s.origins.push_back(std::string("http://") + h + ":" + std::to_string(port));
  }
  if (hostPart != "127.0.0.1" && hostPart != "localhost" && hostPart != "[::1]" &&
      IsLoopbackHost(o.host)) {
    s.origins.push_back("http://" + hostPart + ":" + std::to_string(port));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Url() const {
  const std::string& h = impl_->options.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return "http://" + host + ":" + std::to_string(impl_->port) + "/mcp";
}

Result<void> HttpServer::Run() {
  platform::IgnoreBrokenPipe();  // a client that leaves mid-reply ends only its exchange
  if (!impl_->http.listen_after_bind()) return std::unexpected(Error{"serving HTTP stopped"});
  return {};
}

void HttpServer::Stop() {
  impl_->stopping = true;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [id, session] : impl_->sessions) session->Close();
  }
  impl_->http.stop();
}

}  // namespace korvi::mcp
