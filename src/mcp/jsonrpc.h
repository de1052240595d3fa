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
#include "mcp/task.h"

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

// How a request runs, as its handler decided.
enum class Run {
  kInline,  // on the reading thread, before the next line is read
  kQueued,  // on a worker of the queue the handler named
  kHeld,    // its body runs inline; the request then stays open, without a
            // worker, until it is cancelled or input ends
};

// What a queue does when it is full: the reader waits for room (its input
// stops meanwhile), or the request is refused at once.
enum class WhenFull { kWait, kRefuse };

// Workers that queued requests run on; the protocol above owns them and
// says which queue each request takes. Thread-safe.
class Queue {
 public:
  virtual ~Queue() = default;
  // Queues `task`, which stands for a message of `bytes`. While the queue is
  // full it waits for room or refuses, as `full` says (a queue may refuse
  // where waiting was allowed). A refusal is the error that answers the
  // request; the task is then dropped.
  virtual std::optional<Error> Submit(Task task, std::size_t bytes, WhenFull full) = 0;
};

class Connection;

// Where the messages of one request go on a transport that carries each
// request on its own exchange (HTTP): its notifications, then its reply.
// Called from whichever thread runs the request.
class RequestSink {
 public:
  virtual ~RequestSink() = default;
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
            std::shared_ptr<RequestSink> sink = nullptr)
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
  std::shared_ptr<RequestSink> sink_;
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

class Responder;

// A request the handler accepted: where it runs and its body, which answers
// it through the responder (a held request may leave it unanswered).
struct Work {
  Run run = Run::kInline;
  Queue* queue = nullptr;  // kQueued: the workers it runs on
  std::function<void(Responder&)> body;
};

// What the layer asks of the protocol above it. FramingOf, OnNotification
// and OnRequest are called on the reading thread; a Work's body where the
// request runs.
class Handler {
 public:
  virtual ~Handler() = default;
  // The framing for a message (`msg`, or null when it could not be read).
  virtual Framing FramingOf(const Message* msg) = 0;
  // A notification: never answered.
  virtual void OnNotification(Connection& conn, std::string_view method,
                              const json::Value& params) = 0;
  // A request with a string method and a usable id: the work that serves it,
  // or the error that answers it at once. `msg` may be moved from.
  virtual std::expected<Work, Error> OnRequest(Message& msg) = 0;
  // Waits until every request it queued has finished (at the end of a line
  // connection); false when none finished for its grace period, and what
  // still runs is then left behind (its reply dropped).
  virtual bool Drain() = 0;
};

// A connection for a transport that carries each request on an exchange
// of its own (HTTP): it has no line output, so every request on it has a
// sink. Thread-safe.
std::shared_ptr<Connection> NewConnection();

// The text of an error reply to the request whose id has the JSON text `id`
// ("null" when there is none to read); an empty `id` leaves the member out.
std::string ErrorText(std::string_view id, const Error& e);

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
// else the connection's line output), and otherwise run as the handler says
// once the sink admits it, its messages to `sink` (or, without one, to the
// connection's line output). A held request stays open until it is
// cancelled on `conn`. `bytes` is the message's size; a queued request
// refused by its queue is answered at once.
void Begin(const std::shared_ptr<Connection>& conn, const std::shared_ptr<Handler>& handler,
           Incoming& in, std::shared_ptr<RequestSink> sink, std::size_t bytes,
           WhenFull full = WhenFull::kRefuse);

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
                const std::shared_ptr<Handler>& handler, BatchOutput out,
                WhenFull full = WhenFull::kRefuse);

// Serves lines of at most `maxLine` bytes (a longer one is answered with an
// error) until `in` reaches end of file, then cancels the requests in
// flight (held ones end there), lets the requests already read run to their
// end in order (the handler's Drain) and returns. When the handler's Drain
// gives up, serving returns anyway: what still runs is left behind (it keeps
// the handler alive), and its reply is dropped. A queue that is full makes
// reading wait.
Result<void> Serve(int in, int out, std::shared_ptr<Handler> handler, std::size_t maxLine);

}  // namespace korvi::mcp::rpc
