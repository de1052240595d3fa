// What the stand-in's server is started with: address, accounts, tokens,
// connection, stream, sign-in and render limits. Plain settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "auth.h"
#include "connection_guard.h"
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

}  // namespace korvi::dev
