// The pieces of one HTTP exchange of the Streamable HTTP endpoint: its JSON
// and event-stream replies, the slot that counts a request or stream against
// its limit, the sink that carries a request's messages to its answer, and a
// legacy client's session. Internal to the HTTP transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "httpd/server.h"
#include "mcp/http_internal.h"
#include "mcp/internal.h"

namespace korvi::mcp::http {

using httpd::Answer;
using httpd::Request;
using httpd::Response;

inline constexpr const char* kJson = "application/json";
inline constexpr const char* kEvents = "text/event-stream";
inline constexpr const char* kPing = ":\n\n";

inline Response Json(int status, std::string body) {
  Response r;
  r.status = status;
  if (!body.empty()) r.headers.emplace_back("Content-Type", kJson);
  r.body = std::move(body);
  return r;
}

inline Response Refused(int status, int code, const std::string& message) {
  return Json(status, ErrorBody(code, message));
}

inline Response Busy(const std::string& what) {
  Response r = Refused(503, kServerError, "Service Unavailable: " + what);
  r.headers.emplace_back("Retry-After", "1");
  r.close = true;
  return r;
}

inline Response StreamHead() {
  Response r;
  r.headers = {
      {"Content-Type", kEvents}, {"Cache-Control", "no-cache"}, {"X-Accel-Buffering", "no"}};
  return r;
}

inline std::string Event(const std::string& message) {
  return "event: message\ndata: " + message + "\n\n";
}

// Built by appending: g++ 12 at -O3 warns falsely on the same with
// operator+ (GCC bug 105329).
inline std::string Quoted(std::string_view s) {
  s = s.substr(0, 200);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  out.append(s);
  out.push_back('\'');
  return out;
}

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

// The messages of one request, to its HTTP answer: the reply alone as JSON,
// or every message as an event of an open stream (a request whose
// notifications travel with it, or a held one). Holds the request's slot
// until the request is done.
class Exchange final : public rpc::RequestSink, public std::enable_shared_from_this<Exchange> {
 public:
  struct Setup {
    std::shared_ptr<Answer> answer;
    std::shared_ptr<rpc::Connection> conn;
    std::string id;
    bool modern = false;  // a refusal gets 400 or 404, not 200
    bool stream = false;  // every message as an event
    std::shared_ptr<Slot> slot;
    // A held request's stream: the streams counted and their limit.
    std::atomic<std::size_t>* streams = nullptr;
    std::size_t streamLimit = 0;
    std::chrono::seconds tick{15};
  };
  explicit Exchange(Setup s) : s_(std::move(s)) {}
  // Runs on the reply before it goes, told whether it is a result.
  std::function<void(Response&, bool ok)> finish;

  bool Admit(rpc::Run run) override {
    if (run == rpc::Run::kHeld && s_.streams) {
      s_.slot = std::make_shared<Slot>(*s_.streams, s_.streamLimit);
      if (!s_.slot->Ok()) {
        s_.answer->Reply(Busy("too many open streams"));
        return false;
      }
    }
    if (run == rpc::Run::kHeld) s_.stream = true;
    if (!s_.stream) return true;
    // The messages go out as they come; the request ends with its reply, or
    // is cancelled when the client leaves first. A held request keeps its
    // exchange (and slot) until then.
    s_.answer->Open(StreamHead(), s_.tick, kPing,
                    [conn = s_.conn, id = s_.id, slot = s_.slot,
                     keep = run == rpc::Run::kHeld ? shared_from_this() : nullptr](bool gone) {
                      if (gone) rpc::CancelRequest(*conn, id);
                    });
    return true;
  }
  void Refused(std::string_view id, const rpc::Error& e) override {
    if (!s_.modern) return RequestSink::Refused(id, e);
    s_.answer->Reply(Json(e.code == kMethodNotFound ? 404 : 400, rpc::ErrorText(id, e)));
    s_.slot.reset();
  }
  void Put(std::string message, Part part) override {
    const bool last = part != Part::kNotification;
    if (s_.stream) {
      s_.answer->Send(Event(message));
      if (last) s_.answer->End();
    } else if (last) {
      Response r = Json(200, std::move(message));
      if (finish) finish(r, part == Part::kResult);
      s_.answer->Reply(std::move(r));
    }
    if (last) s_.slot.reset();
  }

 private:
  Setup s_;
};

// A legacy client's session: its lifecycle (in its dispatcher), its
// requests in flight, and at most one GET stream.
struct Session {
  std::shared_ptr<rpc::Connection> conn = rpc::NewConnection();
  std::shared_ptr<rpc::Handler> dispatcher;
  std::chrono::steady_clock::time_point used;  // guarded by the server's mutex
  std::mutex mu;
  std::shared_ptr<Answer> stream;  // guarded by mu
  bool closed = false;             // guarded by mu

  void Close() {
    std::shared_ptr<Answer> s;
    {
      std::lock_guard lock(mu);
      closed = true;
      s = std::move(stream);
    }
    if (s) s->End();
    rpc::CancelAll(*conn);
  }
};

}  // namespace korvi::mcp::http
