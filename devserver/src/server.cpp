// The HTTP side of the stand-in: the server, its request log and its fault
// replies; the routes come from the route files and the site.
#include "server.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "http_common.h"
#include "site.h"

namespace korvi::dev {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Start of the request being served on this worker thread (set before routing).
thread_local SteadyTime request_start{};

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The path as the log shows it: control bytes and spaces percent-encoded
// again, so that a decoded %0A cannot start a forged log line.
std::string LoggedPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// One line per request: method, path (never the query or body), status and
// duration. Paths carry no secrets; tokens travel in headers and bodies.
void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  std::string took = "-";
  if (request_start != SteadyTime{}) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - request_start)
                  .count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fms", static_cast<double>(us) / 1000.0);
    took = buf;
    request_start = SteadyTime{};
  }
  std::string line = LocalStamp() + " " + req.method + " " + LoggedPath(req.path) + " " +
                     std::to_string(res.status) + " " + took + "\n";
  std::fputs(line.c_str(), stderr);
}

// True when the request has no Content-Length or one of decimal digits.
bool ValidContentLength(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return true;
  const std::string v = req.get_header_value("Content-Length");
  const size_t b = v.find_first_not_of(" \t");
  const size_t e = v.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  for (size_t i = b; i <= e; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

ConnectionLimits ConnectionGuard(const ServerOptions& o) {
  ConnectionLimits limits = o.connections;
  limits.min_threads = static_cast<size_t>(std::max(o.threads, 1));
  return limits;
}

// The sign-in throttle's clock: the injected one when there is one.
std::function<int64_t()> MillisecondClock(const Clock& clock) {
  if (!clock) return nullptr;
  return [clock] { return clock() * 1000; };
}

}  // namespace

struct DevServer::Impl {
  Impl(Db& db, ServerOptions opts)
      : options(std::move(opts)),
        signer(options.token_key, options.token_ttl, options.clock),
        throttle(options.login_throttle, MillisecondClock(options.clock)),
        ctx{db, signer, options, &throttle, &changes, &stopping},
        site(ctx, changes),
        svr(ConnectionGuard(options)) {}

  ServerOptions options;
  TokenSigner signer;
  LoginThrottle throttle;
  ChangeFeed changes;
  std::atomic<bool> stopping{false};
  Context ctx;
  Site site;
  GuardedServer svr;
  std::thread thread;
  int listen_fd = -1;
};

DevServer::DevServer(Db& db, ServerOptions options)
    : impl_(std::make_unique<Impl>(db, std::move(options))) {
  auto& svr = impl_->svr;
  svr.set_payload_max_length(impl_->options.max_body);
  svr.set_tcp_nodelay(true);  // replies are written in pieces; do not wait for ACKs
  svr.set_keep_alive_max_count(1000);
  // SO_REUSEADDR only (no SO_REUSEPORT), so a second server cannot share the
  // port unnoticed; the listening socket is kept to widen its backlog later.
  Impl* impl = impl_.get();
  svr.set_socket_options([impl](int fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (impl->listen_fd < 0) impl->listen_fd = fd;
  });
  if (impl_->options.log_requests) {
    svr.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      request_start = std::chrono::steady_clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // Logged just before the reply is written, so that requests a client
    // makes one after another appear in the log in that order.
    svr.set_post_routing_handler(
        [](const httplib::Request& req, httplib::Response& res) { LogRequest(req, res); });
  }
  svr.set_error_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (auto [status, why] = GuardedServer::TakeHeadFault(); status != 0) {
      return ReplyFault(res, Fault{status, why});
    }
    if (!res.body.empty()) return;
    if (res.status == 404 && impl->site.AnswerMiss(req, res)) return;
    // The library reads a negative length as a huge one and answers 413;
    // a length that is no number of bytes is a malformed request.
    if (res.status == 413 && !ValidContentLength(req)) {
      ReplyFault(res, Fault{400, "invalid Content-Length"});
      return;
    }
    std::string msg = res.status == 404 ? "not found"
                      : res.status == 413
                          ? "request body too large"
                          : "request failed (HTTP " + std::to_string(res.status) + ")";
    ReplyFault(res, Fault{res.status, msg});
  });
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what += std::string(": ") + e.what();
        } catch (...) {
        }
        ReplyFault(res, Fault{500, what});
      });
  RegisterEditorRoutes(svr, impl_->ctx);
  RegisterContentRoutes(svr, impl_->ctx);
  impl_->site.Register(svr);
}

DevServer::~DevServer() { Stop(); }

Result<int> DevServer::Start() {
  auto& svr = impl_->svr;
  const auto& o = impl_->options;
  int port = o.port;
  if (port == 0) {
    port = svr.bind_to_any_port(o.host);
  } else if (!svr.bind_to_port(o.host, port)) {
    port = -1;
  }
  if (port < 0) {
    return Fail("listen " + o.host + ":" + std::to_string(o.port) + ": cannot bind");
  }
  // The library listens with a backlog of 5; a burst of connecting clients
  // would see dropped SYNs and one-second retries. Listening again widens it.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, 1024);
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  // Stop() is only effective once the server runs; wait for that here.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void DevServer::Stop() {
  if (impl_->thread.joinable()) {
    impl_->stopping = true;  // renders in progress stop at their next check
    impl_->site.Close();     // ends the open event streams of the site pages
    impl_->svr.stop();
    impl_->thread.join();
  }
}

}  // namespace korvi::dev
