// The HTTP side of the stand-in: binds 127.0.0.1 and serves the login,
// credential exchange, editor and content endpoints over a Db, and the
// pushed templates as site pages under /site/. Start and
// Stop may be called from any thread; requests run on a pool of workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth.h"
#include "base/result.h"
#include "connection_guard.h"
#include "db.h"
#include "login_throttle.h"
#include "render/options.h"

namespace korvi::dev {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8088;  // 0 picks a free port
  std::vector<Account> accounts;
  std::string token_key;  // empty: random per start
  int64_t token_ttl = 3600;
  Clock clock;  // empty: the system clock
  bool log_requests = true;
  size_t max_body = 16u << 20;
  int threads = 64;               // connection threads kept ready (more start when all are busy)
  ConnectionLimits connections;   // its min_threads is `threads`
  int max_streams = 32;           // open live-reload streams of the site pages
  bool public_site = false;       // site pages readable without signing in
  ThrottleLimits login_throttle;  // both sign-in routes
  RenderLimits render_limits;     // api/render and the site pages
};

class DevServer {
 public:
  DevServer(Db& db, ServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds and starts serving on a background thread; returns the port.
  Result<int> Start();
  // Stops serving (renders in progress stop early) and waits for the
  // background thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::dev
