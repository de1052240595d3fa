// MCP over Streamable HTTP: one endpoint, /mcp, on the same method table as
// standard input and output. Modern-era requests (their _meta names the
// protocol version) are served statelessly, one POST each, the reply as
// application/json or, when the request's notifications travel with it, as
// text/event-stream. Legacy clients open a session with "initialize"
// (Mcp-Session-Id), may hold a GET stream on it and end it with DELETE; each
// session has its own lifecycle.
//
// Every request is checked before any method runs: Host and Origin (a
// foreign origin, or a non-loopback Host on a loopback address, gets 403),
// the bearer token (401), the media types (406, 415), the body size (413),
// the requests in flight, the open streams, the sessions, the connections
// and the reply bytes clients have not taken (503 with Retry-After). A
// refused request ends its connection.
//
// Threads: Run serves the connections on the calling thread and a few more
// (httpd/server.h: asynchronous, so an idle or slow client costs no thread); requests run
// where the method table says (inline there, or on the server's workers) and
// their answers go back to that thread. Stop may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mcp/protocol.h"
#include "mcp/server.h"

namespace korvi::mcp {

struct HttpOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // The bearer token every request must carry; empty: no token asked.
  std::string token;
  // Origins accepted besides the server's own loopback origins.
  std::vector<std::string> allowedOrigins;
  // Limits.
  std::size_t maxBody = kMaxLine;   // a body, chunked or not; beyond: 413
  std::size_t connections = 16384;  // open connections; beyond: 503
  std::size_t inFlight = 256;       // requests being served; beyond: 503
  std::size_t streams = 64;         // open streams (GET and held requests); beyond: 503
  std::size_t sessions = 1024;      // legacy sessions; beyond: 503
  std::size_t threads = 0;  // that serve the connections; 0: the hardware threads, at most 4
  std::size_t unreadBytes = 256u << 20;  // reply bytes clients have not taken; beyond: 503
  std::chrono::seconds idle{30};         // a keep-alive connection with no request
  std::chrono::seconds read{10};         // a client that takes nothing of its reply
  std::chrono::seconds request{60};      // a request's head and body, however slowly they come
  std::chrono::seconds keepAlive{15};    // the comment that keeps a quiet stream open
  std::chrono::hours sessionIdle{1};     // a legacy session unused this long ends
};

// True when `host` (a name or an address) is a loopback address.
bool IsLoopbackHost(const std::string& host);

// A fresh random bearer token (256 bits, hex).
std::string GeneratedToken();

class HttpServer {
 public:
  // Binds the address; an error when it cannot be bound.
  static Result<std::unique_ptr<HttpServer>> Bind(McpServer& server, HttpOptions options);
  // A server with no address, that only Feed serves.
  static std::unique_ptr<HttpServer> Unbound(McpServer& server, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port bound and the URL of the endpoint, e.g. http://127.0.0.1:8931/mcp.
  int Port() const;
  std::string Url() const;
  // Serves until Stop; the requests still running are let finish.
  Result<void> Run();
  void Stop();
  // Serves `bytes` as one connection's input without a network and returns
  // what would be sent back (http::ServeBytes); for the fuzzer.
  std::string Feed(std::string_view bytes);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::mcp
