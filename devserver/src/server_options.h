// What the stand-in's server is started with: address, accounts, tokens,
// the HTTP layer's settings, stream, sign-in and render limits. Plain
// settings.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "auth.h"
#include "httpd/server.h"
#include "login_throttle.h"
#include "render/options.h"

namespace korvi::dev {

inline httpd::Limits StandInLimits() {
  httpd::Limits l;
  l.body = 16u << 20;
  l.request = std::chrono::milliseconds(10000);
  l.idle = std::chrono::milliseconds(5000);
  l.perAddress = 256;
  l.lingerBytes = l.body + (1u << 20);  // a client sending a refused body still reads the refusal
  l.threads = std::max(1u, std::thread::hardware_concurrency());
  return l;
}

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8088;  // 0 picks a free port
  std::vector<Account> accounts;
  std::string tokenKey;  // empty: random per start
  int64_t tokenTtl = 3600;
  Clock clock;  // empty: the system clock
  bool logRequests = true;
  // Connections, deadlines, head and body limits and the threads that
  // serve: the library's, with a 16 MiB body, a request within 10 s, an
  // idle connection kept 5 s, 256 connections per client address, a refused
  // body read to its end (to 17 MiB) and a thread per core.
  httpd::Limits http = StandInLimits();
  int maxStreams = 32;           // open live-reload streams of the site pages
  bool publicSite = false;       // site pages readable without signing in
  ThrottleLimits loginThrottle;  // both sign-in routes
  RenderLimits renderLimits;     // api/render and the site pages
};

}  // namespace korvi::dev
