// The JSON-RPC connection: reads each line, checks the envelope and answers
// malformed messages, hands notifications and requests to the handler (the
// MCP method table), runs each request inline, on the queue the handler
// names or held open, keeps the requests in flight for cancellation, and writes replies.
#include "mcp/jsonrpc.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/transport.h"
#include "platform/memory.h"
#include "platform/stdio.h"

namespace korvi::mcp::rpc {

// The state that requests in flight share with the serving loop; it stays
// alive for a request left behind at the end of input. Requests in flight
// are kept by id (ids may repeat: each entry also has its own number, which
// is never 0).
class Connection {
 public:
  explicit Connection(int fd) : out(fd) {}
  Output out;

  // Adds a request; the number returned finishes it.
  std::uint64_t Add(const std::string& id, CancelToken cancel, bool held) {
    std::lock_guard lock(mu_);
    inflight_.emplace(id, InFlight{++next_, std::move(cancel), false, held});
    if (held) ++held_;
    return next_;
  }
  // Removes the request; true when its reply is to be suppressed.
  bool Finish(const std::string& id, std::uint64_t seq) {
    std::lock_guard lock(mu_);
    auto [it, end] = inflight_.equal_range(id);
    for (; it != end; ++it) {
      if (it->second.seq != seq) continue;
      const bool suppressed = it->second.suppressed;
      if (it->second.held) --held_;
      inflight_.erase(it);
      return suppressed;
    }
    return false;
  }
  // True while the request is in flight and not cancelled.
  bool Open(const std::string& id, std::uint64_t seq) {
    std::lock_guard lock(mu_);
    auto [it, end] = inflight_.equal_range(id);
    for (; it != end; ++it) {
      if (it->second.seq == seq) return !it->second.suppressed;
    }
    return seq == 0;  // inline requests are never listed
  }
  void Cancel(std::string_view id) {
    std::lock_guard lock(mu_);
    auto [it, end] = inflight_.equal_range(std::string(id));
    while (it != end) {
      it->second.cancel.Cancel();
      if (it->second.held) {  // nothing runs for it: it ends here, unanswered
        --held_;
        it = inflight_.erase(it);
        continue;
      }
      it->second.suppressed = true;
      ++it;
    }
  }
  // Requests that are running or queued (held ones wait without work).
  bool Busy() {
    std::lock_guard lock(mu_);
    return inflight_.size() > held_;
  }
  void CancelAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, f] : inflight_) f.cancel.Cancel();
  }

 private:
  struct InFlight {
    std::uint64_t seq;
    CancelToken cancel;
    bool suppressed = false;  // cancelled by the client: no reply is sent
    bool held = false;
  };
  std::mutex mu_;
  std::unordered_multimap<std::string, InFlight> inflight_;  // by the id's JSON text
  std::size_t held_ = 0;
  std::uint64_t next_ = 0;
};

namespace {

constexpr std::chrono::milliseconds kIdleRelease{1000};

// Large blocks are kept by the allocator while requests follow one another
// (fresh pages cost far more than reused ones); this hands them back.
void GiveBackMemory() { platform::GiveBackMemory(); }

void PutHead(json::Out& o, std::string_view id) {
  if (id.empty()) {  // no id member at all
    o.Put("{\"jsonrpc\":\"2.0\"");
    return;
  }
  o.Put("{\"jsonrpc\":\"2.0\",\"id\":");
  o.Put(id);
}

void PutError(json::Out& o, std::string_view id, const Error& e) {
  PutHead(o, id);
  o.Put(",\"error\":{\"code\":");
  char buf[16];
  o.Put(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, e.code).ptr));
  o.Put(",\"message\":");
  json::QuoteTo(o, e.message);
  if (e.data) {
    o.Put(",\"data\":");
    json::WriteTo(o, *e.data, 0);
  }
  o.Put("}}");
}

void SendError(Output& out, std::string_view id, const Error& e) {
  out.Send([&](json::Out& o) { PutError(o, id, e); });
}

// One message written whole, for a request's sink.
template <class F>
std::string Written(F&& write) {
  std::string text;
  json::Out o(text);
  write(o);
  return text;
}

void SendError(Output& out, std::string_view id, int code, std::string message) {
  SendError(out, id, Error{code, std::move(message), {}});
}

// A size in bytes as a message gives it: in MiB when it is a whole number
// of them.
std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

void CancelRequest(Connection& conn, std::string_view id) { conn.Cancel(id); }
void CancelAll(Connection& conn) { conn.CancelAll(); }

std::string ErrorText(std::string_view id, const Error& e) {
  return Written([&](json::Out& o) { PutError(o, id, e); });
}

void Responder::SendResult(Put put, void* ctx) {
  if (answered_) return;
  answered_ = true;
  if (conn_->Finish(id_, seq_)) return;
  auto write = [&](json::Out& o) {
    PutHead(o, id_);
    o.Put(",\"result\":");
    put(ctx, o);
    o.Put('}');
  };
  if (sink_) {
    sink_->Put(Written(write), RequestSink::Part::kResult);
  } else {
    conn_->out.Send(write);
  }
}

void Responder::Fail(const Error& e) {
  if (answered_) return;
  answered_ = true;
  if (conn_->Finish(id_, seq_)) return;
  if (sink_) {
    sink_->Put(ErrorText(id_, e), RequestSink::Part::kError);
  } else {
    SendError(conn_->out, id_, e);
  }
}

void Responder::SendNotification(std::string_view method, Put put, void* ctx) {
  if (answered_ || !conn_->Open(id_, seq_)) return;
  auto write = [&](json::Out& o) {
    o.Put("{\"jsonrpc\":\"2.0\",\"method\":");
    json::QuoteTo(o, method);
    o.Put(",\"params\":");
    put(ctx, o);
    o.Put('}');
  };
  if (sink_) {
    sink_->Put(Written(write), RequestSink::Part::kNotification);
  } else {
    conn_->out.Send(write);
  }
}

namespace {

// Runs an accepted request as its work says.
void Start(const std::shared_ptr<Connection>& conn, Work work, std::string id,
           std::shared_ptr<RequestSink> sink, std::size_t bytes, WhenFull full) {
  switch (work.run) {
    case Run::kInline: {
      Responder r(conn, std::move(id), 0, CancelToken(), std::move(sink));
      work.body(r);
      return;
    }
    case Run::kHeld: {
      CancelToken cancel = CancelToken::Make();
      const std::uint64_t seq = conn->Add(id, cancel, true);
      Responder r(conn, std::move(id), seq, std::move(cancel), std::move(sink));
      work.body(r);
      return;
    }
    case Run::kQueued: {
      CancelToken cancel = CancelToken::Make();
      const std::uint64_t seq = conn->Add(id, cancel, false);
      auto refused = work.queue->Submit(
          [conn, id, seq, cancel, sink, body = std::move(work.body)]() mutable {
            Responder r(conn, std::move(id), seq, std::move(cancel), std::move(sink));
            body(r);
            if (!r.Answered()) conn->Finish(r.Id(), seq);
          },
          bytes, full);
      if (!refused) return;
      conn->Finish(id, seq);
      if (sink) {
        sink->Put(ErrorText(id, *refused), RequestSink::Part::kError);
      } else {
        SendError(conn->out, id, *refused);
      }
      return;
    }
  }
}

}  // namespace

void RequestSink::Refused(std::string_view id, const Error& e) {
  Put(ErrorText(id, e), Part::kError);
}

void Begin(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Handler>& handler,
           Incoming& in, std::shared_ptr<RequestSink> sink, std::size_t bytes, WhenFull full) {
  if (in.kind == Incoming::Kind::kNotification) {
    handler->OnNotification(*conn, in.msg.method, in.msg.params);
    return;
  }
  if (in.kind != Incoming::Kind::kRequest) return;
  auto work = handler->OnRequest(in.msg);
  if (!work) {
    if (sink) {
      sink->Refused(in.id, work.error());
    } else {
      SendError(conn->out, in.id, work.error());
    }
    return;
  }
  if (sink && !sink->Admit(work->run)) return;
  Start(conn, std::move(*work), std::move(in.id), std::move(sink), bytes, full);
}

namespace {

// The id text of an error reply to a message whose id could not be read:
// "null", or "" (no id member) where the revision in force allows that.
std::string_view NoId(Handler& handler, const Message* msg) {
  return handler.FramingOf(msg).nullId ? "null" : "";
}

// Where the answers to one message go: straight to the line output, or into
// the reply of the batch the message is part of.
class Replies {
 public:
  virtual ~Replies() = default;
  // An error answered at once.
  virtual void Fail(std::string_view id, const Error& e) = 0;
  // The sink of a request's messages (null: the line output).
  virtual std::shared_ptr<RequestSink> ForRequest() = 0;
};

class LineReplies final : public Replies {
 public:
  explicit LineReplies(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  void Fail(std::string_view id, const Error& e) override { SendError(conn_->out, id, e); }
  std::shared_ptr<RequestSink> ForRequest() override { return nullptr; }

 private:
  std::shared_ptr<Connection> conn_;
};

// The replies of one batch, gathered while its requests run. Each request
// of the batch holds it; when the last reference goes, every request is done
// and the batch reply goes out.
class Gathered {
 public:
  explicit Gathered(BatchOutput out) : out_(std::move(out)) {}
  ~Gathered() {
    std::string text;
    for (const std::string& r : replies_) {
      text += text.empty() ? '[' : ',';
      text += r;
    }
    if (!text.empty()) text += ']';
    out_.reply(std::move(text));
  }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  void Add(std::string reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  void Notify(std::string message) {
    if (out_.notify) out_.notify(std::move(message));
  }

 private:
  BatchOutput out_;
  std::mutex mu_;
  std::vector<std::string> replies_;
};

// A request of a batch: its reply joins the batch reply, its notifications
// go out as they come.
class BatchSink final : public RequestSink {
 public:
  explicit BatchSink(std::shared_ptr<Gathered> batch) : batch_(std::move(batch)) {}
  void Put(std::string message, Part part) override {
    if (part != Part::kNotification) {
      batch_->Add(std::move(message));
    } else {
      batch_->Notify(std::move(message));
    }
  }

 private:
  std::shared_ptr<Gathered> batch_;
};

class BatchReplies final : public Replies {
 public:
  explicit BatchReplies(std::shared_ptr<Gathered> batch) : batch_(std::move(batch)) {}
  void Fail(std::string_view id, const Error& e) override { batch_->Add(ErrorText(id, e)); }
  std::shared_ptr<RequestSink> ForRequest() override { return std::make_shared<BatchSink>(batch_); }

 private:
  std::shared_ptr<Gathered> batch_;
};

// Serves one message (a line, or an element of a batch) through the one
// intake: answers a malformed one, hands a notification or a request to
// the handler.
void Intake(std::string_view text, const std::shared_ptr<Connection>& conn,
            const std::shared_ptr<Handler>& shared, Replies& replies, WhenFull full) {
  Incoming in = Classify(text);
  switch (in.kind) {
    case Incoming::Kind::kInvalid:
      if (in.quiet) return;
      replies.Fail(in.id.empty() ? NoId(*shared, in.read ? &in.msg : nullptr) : in.id, *in.error);
      return;
    case Incoming::Kind::kReply:
      return;
    case Incoming::Kind::kNotification:
    case Incoming::Kind::kRequest:
      Begin(conn, shared, in, replies.ForRequest(), text.size(), full);
      return;
  }
}

}  // namespace

void ServeBatch(std::string_view text, const std::shared_ptr<Connection>& conn,
                const std::shared_ptr<Handler>& handler, BatchOutput out, WhenFull full) {
  auto elements = ReadBatch(text);
  if (!elements || elements->empty()) {
    const Error e = elements ? Error{kInvalidRequest, "invalid request: empty batch"}
                             : std::move(elements.error());
    out.reply(ErrorText(NoId(*handler, nullptr), e));
    return;
  }
  auto batch = std::make_shared<Gathered>(std::move(out));
  BatchReplies replies(batch);
  batch.reset();  // held by the replies and by each request from here on
  for (std::string_view element : *elements) {
    if (IsBatch(element)) {  // batches do not nest
      replies.Fail(NoId(*handler, nullptr),
                   {kInvalidRequest, "invalid request: not a JSON object"});
      continue;
    }
    Intake(element, conn, handler, replies, full);
  }
}

Result<void> Serve(int in, int out, std::shared_ptr<Handler> shared, std::size_t maxLine) {
  Handler& handler = *shared;
  platform::IgnoreBrokenPipe();
  auto conn = std::make_shared<Connection>(out);
  Output& output = conn->out;
  LineReader reader(in, maxLine);
  const std::string oversized = "message exceeds the limit of " + SizeText(maxLine);
  std::string_view line;

  // Once input pauses and no request is running, memory freed by the last
  // requests goes back to the system.
  reader.OnIdle(kIdleRelease, [&conn] {
    if (conn->Busy()) return true;
    GiveBackMemory();
    return false;
  });
  LineReplies replies(conn);
  for (;;) {
    const auto status = reader.Next(line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kOversized) {
      SendError(output, NoId(handler, nullptr), kInvalidRequest, oversized);
      continue;
    }
    if (IsBlank(line)) continue;
    if (IsBatch(line) && handler.FramingOf(nullptr).batches) {
      BatchOutput lines;
      lines.notify = [conn](std::string m) { conn->out.Send([&](json::Out& o) { o.Put(m); }); };
      lines.reply = [conn](std::string m) {
        if (!m.empty()) conn->out.Send([&](json::Out& o) { o.Put(m); });
      };
      ServeBatch(line, conn, shared, std::move(lines), WhenFull::kWait);
      continue;
    }
    Intake(line, conn, shared, replies, WhenFull::kWait);
  }

  // The client has gone: requests in flight are cancelled (their work sees
  // the cancellation, held requests end); the requests already read run to
  // their end in order. Once none has finished for the grace period, whatever still
  // runs is left behind, and its reply and those of the requests still
  // queued are dropped.
  conn->CancelAll();
  if (!handler.Drain()) output.Close();
  return {};
}

std::shared_ptr<Connection> NewConnection() { return std::make_shared<Connection>(-1); }

}  // namespace korvi::mcp::rpc
