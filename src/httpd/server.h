// An HTTP/1.1 server library, on Boost.Beast over Boost.Asio (server.cpp
// and parse.cpp are the files that include them, through boost.h), under
// korvi-mcp's Streamable HTTP transport and korvi-devserver. It knows HTTP
// only: connections, framing, deadlines and limits; what a
// request means is the Handler's.
//
// Every connection is asynchronous: an idle or slow one costs a socket and
// a small buffer, never a thread. Requests on a connection are answered in
// order: the next one is read only once the reply to the one before has been
// written (so a client that never reads holds one reply, never more). The
// framing is strict: a malformed or ambiguous request (differing or bad
// Content-Length, Content-Length beside Transfer-Encoding, a coding other
// than chunked, a folded header line, a bad chunk, two Host headers) gets
// 400 and its connection ends; so does every refusal, since the body after
// a refused head is never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace korvi::httpd {

struct Limits {
  std::size_t headerBytes = 16 << 10;  // the whole head; beyond: 414 or 431
  std::size_t lineBytes = 8 << 10;     // one line of the head; beyond: 414 (request line) or 431
  std::size_t headerLines = 100;       // header fields; beyond: 431
  std::size_t body = 64u << 20;        // a body, chunked or not; beyond: 413
  std::size_t connections = 16384;     // open connections; beyond: 503
  // Open connections of one client address; beyond: 503 at once, before
  // any request is read (0: no cap).
  std::size_t perAddress = 0;
  // Reply bytes written to clients but not yet taken by them, all
  // connections together; while beyond, a new request gets 503.
  std::size_t unreadBytes = 256u << 20;
  std::chrono::milliseconds idle{30000};     // a kept-alive connection with no request
  std::chrono::milliseconds request{30000};  // a request's head and body, from its first byte
  std::chrono::milliseconds stall{10000};    // a reply the client takes nothing of
  // Threads that serve the connections (each connection on one at a time);
  // with more than one, one more accepts them.
  std::size_t threads = 1;
  // After a reply that ends its connection (a refusal), what the client
  // still sends is read and dropped, up to this many bytes within 2 s, so
  // that the close does not reset the connection before the reply is read.
  std::size_t lingerBytes = 64 << 10;
};

// A request: its head, and once read whole its body.
struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  std::string peer;  // the client's address ("127.0.0.1"); empty without a network

  // The value of the header `name` (case-insensitive); nothing when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  std::string Value(std::string_view name) const { return std::string(Header(name).value_or("")); }
  bool Has(std::string_view name) const { return Header(name).has_value(); }
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // the connection ends after this reply
};

// The way back for one request; thread-safe, used once: Reply, or Open
// followed by any number of Send and one End.
class Answer {
 public:
  virtual ~Answer() = default;
  virtual void Reply(Response r) = 0;
  // Starts a streamed reply (chunked). While nothing is sent for `tick`,
  // `ping` is sent so that the stream stays open. `ended` runs once when the
  // stream ends: true when the client left or the server stopped first.
  virtual void Open(Response head, std::chrono::milliseconds tick, std::string ping,
                    std::function<void(bool gone)> ended) = 0;
  virtual void Send(std::string bytes) = 0;
  virtual void End() = 0;
};

// What the server asks of the protocol above it.
class Handler {
 public:
  virtual ~Handler() = default;
  // A request's head, before its body is read: a refusal is answered and
  // the connection ends.
  virtual std::optional<Response> Admit(const Request& head) = 0;
  // A request read whole (called on a thread of the server, maybe on
  // several at once: it must not wait).
  virtual void Serve(Request req, std::shared_ptr<Answer> answer) = 0;
  // The reply to a request the HTTP layer refuses itself (400, 408, 413,
  // 414, 431, 503).
  virtual Response Refusal(int status, std::string message) = 0;
};

class Server {
 public:
  // Binds `host:port` (port 0: any free port).
  static Result<std::unique_ptr<Server>> Bind(Handler& handler, const std::string& host, int port,
                                              Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int Port() const;
  // Serves on the calling thread and the limits' other threads until Stop (from
  // any thread).
  void Run();
  void Stop();
  // Open connections and unread reply bytes now (for tests).
  std::size_t Connections() const;
  std::size_t Unread() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves `bytes` as what one connection sends, without a network: the same
// parsing, checks and handler, each answer awaited; returns the bytes that
// would go back. A stream is answered with its head and ended at once, as
// if its client left. For the fuzzer.
std::string ServeBytes(Handler& handler, std::string_view bytes, const Limits& limits);

// The stop request of a server program: SIGINT or SIGTERM (Ctrl-C), taken
// through Asio from construction on (before, they end the process), or a
// request of the program's own (Request).
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Waits for one of them, or for Request; returns the signal's number (0
  // after Request).
  int Wait();
  // Ends Wait as a stop signal would (any thread; before Wait too): another
  // kind of stop request, such as a Windows console's.
  void Request();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::httpd
