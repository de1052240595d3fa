// The JSON-RPC 2.0 layer under the MCP server. It frames one message per
// line, reads each message's envelope, answers malformed messages itself,
// keeps the requests in flight (cancellation; no reply after it) and writes
// replies and the notifications that belong to a request. It knows no MCP
// method: a Handler (the MCP method table) says how each request runs, and
// what the protocol revision in force allows (batches, "id": null).
//
// Threads: Serve reads and dispatches on the calling thread. A request runs
// there (inline), on the bounded worker pool, or is held open until it is
// cancelled or input ends. A Responder may be used from any thread; all
// output goes through one mutex-guarded writer, one line per message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "json/json.h"

namespace korvi::mcp::rpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A failure of a request, answered as a JSON-RPC error; `data` is written
// as the error's data member when set.
struct Error {
  Error(int c, std::string m, std::optional<json::Ordered> d = std::nullopt)
      : code(c), message(std::move(m)), data(std::move(d)) {}
  int code;
  std::string message;
  std::optional<json::Ordered> data;
};

// The members of a message line that the layer reads.
struct Message {
  bool hasJsonrpc = false;
  bool jsonrpcValid = false;  // "jsonrpc" is the string "2.0"
  bool hasId = false;
  std::string id;  // the id's JSON text to echo; empty when no string or integer
  bool hasMethod = false;
  bool methodIsString = false;
  std::string method;
  bool hasParams = false;
  json::Value params;      // null when absent
  bool hasResult = false;  // a "result" or an "error" member
};

// Reads a message line: the common case straight from the line, anything
// else (not an object, an error, invalid UTF-8, an unusual id) through the
// full reader, which gives the error that is answered.
std::expected<Message, Error> ReadMessage(std::string_view line);

// Whether a message text is a batch: a JSON array (white space before it
// allowed), well-formed or not.
bool IsBatch(std::string_view text);

// The elements of a batch, each as its own text within `text`, in order; an
// error (as ReadMessage gives) for text that is not one well-formed JSON
// array.
std::expected<std::vector<std::string_view>, Error> ReadBatch(std::string_view text);

// The fast path alone: a line that is one JSON object read straight into the
// envelope without building the object; nothing for anything else (not an
// object, an error, invalid UTF-8, an id that is a fraction or beyond 64
// bits).
std::optional<Message> ReadEnvelope(std::string_view line);

// How a request runs.
enum class Run {
  kInline,   // on the reading thread, before the next line is read
  kPool,     // on a worker of the pool of local work; while its queue is
             // full, reading waits until it drains
  kNetwork,  // on a worker of the pool of network work (a slow peer never
             // holds up local work); refused at once when its queue is full
  kHeld,     // its body runs inline; the request then stays open, without a
             // worker, until it is cancelled or input ends
};

class Connection;

// Where the messages of one request go on a transport that carries each
// request on its own exchange (HTTP): its notifications, then its reply.
// Called from whichever thread runs the request.
class Sink {
 public:
  virtual ~Sink() = default;
  enum class Part { kNotification, kResult, kError };
  virtual void Put(std::string message, Part part) = 0;
  // Before an accepted request starts, with how it will run: false keeps
  // it from running (the sink has then answered it itself).
  virtual bool Admit(Run) { return true; }
  // A request the handler refused before it ran (answered as an error
  // reply unless the sink says otherwise).
  virtual void Refused(std::string_view id, const Error& e);
};

// The way back for one request: its reply (one, dropped once the request is
// cancelled) and the notifications that belong to it; to the connection's
// line output, or to the request's own sink when it has one.
class Responder {
 public:
  // `seq` is the number the connection gave the request in flight (0 for
  // one that runs inline and is never listed).
  Responder(std::shared_ptr<Connection> conn, std::string id, std::uint64_t seq, CancelToken cancel,
            std::shared_ptr<Sink> sink = nullptr)
      : conn_(std::move(conn)),
        id_(std::move(id)),
        seq_(seq),
        cancel_(std::move(cancel)),
        sink_(std::move(sink)) {}

  // The id's JSON text.
  const std::string& Id() const { return id_; }
  const CancelToken& Cancel() const { return cancel_; }
  bool Answered() const { return answered_; }

  // Sends the result; `write(json::Out&)` puts the result value.
  template <class F>
  void Result(F&& write) {
    SendResult(&Call<F>, &write);
  }
  void Fail(const Error& e);
  // Sends a notification that belongs to this request, unless it has been
  // answered or cancelled; `write(json::Out&)` puts the params value.
  template <class F>
  void Notify(std::string_view method, F&& write) {
    SendNotification(method, &Call<F>, &write);
  }

 private:
  using Put = void (*)(void*, json::Out&);
  template <class F>
  static void Call(void* f, json::Out& out) {
    (*static_cast<std::remove_reference_t<F>*>(f))(out);
  }
  void SendResult(Put put, void* ctx);
  void SendNotification(std::string_view method, Put put, void* ctx);
  std::shared_ptr<Connection> conn_;
  std::string id_;
  std::uint64_t seq_ = 0;
  CancelToken cancel_;
  std::shared_ptr<Sink> sink_;
  bool answered_ = false;
};

// Cancels the request in flight whose id has the JSON text `id`: its token
// is cancelled and its reply will not be sent. Unknown ids are ignored.
void CancelRequest(Connection& conn, std::string_view id);
// Cancels every request in flight on the connection.
void CancelAll(Connection& conn);

// What the protocol revision in force allows in the framing of messages.
struct Framing {
  // A JSON array of messages is served as a batch (else it is refused).
  bool batches = false;
  // An error reply to a message whose id could not be read carries
  // "id": null (else it has no id member).
  bool nullId = false;
};

// What the layer asks of the protocol above it. FramingOf, OnNotification
// and OnRequest are called on the reading thread; Execute where the request
// runs.
class Handler {
 public:
  virtual ~Handler() = default;
  // The framing for a message (`msg`, or null when it could not be read).
  virtual Framing FramingOf(const Message* msg) = 0;
  // A notification: never answered.
  virtual void OnNotification(Connection& conn, std::string_view method,
                              const json::Value& params) = 0;
  // How a request runs, as the handler decided it. `method` and `era` are
  // the handler's own (the layer only carries them); a set `refusal` is
  // answered at once instead.
  struct Call {
    Run run = Run::kInline;
    const void* method = nullptr;
    unsigned era = 0;
    json::Value params;
    std::optional<Error> refusal;
  };
  // A request with a string method and a usable id. `msg` may be moved from.
  virtual Call OnRequest(Message& msg) = 0;
  // Runs a request that OnRequest did not refuse; answers it through `r`
  // (a held request may leave it unanswered).
  virtual void Execute(Call& call, Responder& r) = 0;
};

struct Options {
  std::size_t maxLine = 64u * 1024 * 1024;
  // The grace period at the end of input: how long serving waits while no
  // request finishes.
  std::chrono::milliseconds endGrace{10000};
  // Workers of each pool (0: twice the hardware threads, at least 4) and the
  // bound of each pool's queue, in requests and in bytes of their lines (an
  // empty queue takes one request of any size).
  std::size_t localWorkers = 0;
  std::size_t networkWorkers = 0;
  std::size_t queued = 1024;
  std::size_t queuedBytes = std::size_t{64} << 20;
};

// A connection for a transport that carries each request on an exchange
// of its own (HTTP): it has no line output, so every request on it has a
// sink. Thread-safe.
std::shared_ptr<Connection> NewConnection();

// The text of an error reply to the request whose id has the JSON text `id`
// ("null" when there is none to read); an empty `id` leaves the member out.
std::string ErrorText(std::string_view id, const Error& e);

// The workers that run a server's requests: a local pool and a network
// pool, each with its bounded queue. Thread-safe.
class Workers {
 public:
  explicit Workers(const Options& options);
  // Drains (see Drain).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // What a local request does when its queue is full: waits for room, or is
  // refused at once. A network request that finds its queue full is always
  // refused.
  enum class WhenFull { kWait, kRefuse };
  // Runs an accepted request as `call.run` says, its messages to `sink`
  // (or, without one, to the connection's line output); `bytes` is the size
  // of its message. A held request stays open until it is cancelled on
  // `conn`. A request refused for a full queue is answered at once.
  void Start(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Handler>& handler,
             Handler::Call call, std::string id, std::shared_ptr<Sink> sink, std::size_t bytes,
             WhenFull full = WhenFull::kRefuse);
  // Waits until every request has finished; false when none finished for
  // the grace period, and what still runs is then left behind (its reply
  // and those of the requests still queued are dropped) while new workers
  // take over.
  bool Drain();
  const Options& Settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One message as every transport takes it in: what it is, with the id to
// answer it with.
struct Incoming {
  enum class Kind {
    kInvalid,       // answered with `error`
    kNotification,  // never answered
    kReply,         // a reply to a request of ours (we send none): ignored
    kRequest,
  };
  Kind kind = Kind::kInvalid;
  Message msg;
  std::string id;  // the id's JSON text; empty when there is none to echo
  std::optional<Error> error;
  // Whether the envelope was read (`msg` holds it), whatever it held.
  bool read = false;
  // An invalid notification: a transport that may stay silent does.
  bool quiet = false;
};
Incoming Classify(std::string_view text);

// Starts what Classify read: a notification goes to the handler; a request
// is asked of the handler, answered at once when refused (to `sink`, or
// else the connection's line output), and otherwise run on `workers` as the
// handler says once the sink admits it. `bytes` is the message's size.
void Begin(Workers& workers, const std::shared_ptr<Connection>& conn,
           const std::shared_ptr<Handler>& handler, Incoming& in, std::shared_ptr<Sink> sink,
           std::size_t bytes, Workers::WhenFull full = Workers::WhenFull::kRefuse);

// Where the messages of a batch go: the notifications of its requests as
// they come, and then, once every request in it is done, the batch reply
// (exactly once; "" when nothing in the batch is answered). Either may be
// called from any thread.
struct BatchOutput {
  std::function<void(std::string)> notify;
  std::function<void(std::string)> reply;
};

// Serves a batch (IsBatch) on `conn`: each element as a message of its own
// (a malformed one answered with an error, a notification handed over, a
// request run as the handler says), the replies gathered into one array. A
// batch that is not well-formed JSON, or empty, is answered with one error.
// Whether the batch is served at all is the caller's to ask (FramingOf).
void ServeBatch(std::string_view text, const std::shared_ptr<Connection>& conn,
                const std::shared_ptr<Handler>& handler, Workers& workers, BatchOutput out,
                Workers::WhenFull full = Workers::WhenFull::kRefuse);

// Serves until `in` reaches end of file, then cancels the requests in flight
// (held ones end there), lets the requests already read run to their end in
// order and returns. When no request has finished for the grace period,
// serving returns anyway: what still runs is left behind (it keeps the
// handler alive), and its reply and those of the requests still queued are
// dropped. The second form serves on `workers`, which may serve one
// connection after another but never two at once.
Result<void> Serve(int in, int out, std::shared_ptr<Handler> handler, const Options& options);
Result<void> Serve(int in, int out, std::shared_ptr<Handler> handler, Workers& workers);

}  // namespace korvi::mcp::rpc
