// The HTTP side of the stand-in: the routes on the HTTP library's server,
// the request log, and the replies to what the library refuses itself.
#include "server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "http_common.h"
#include "platform/time.h"
#include "site.h"

namespace korvi::dev {
namespace {

std::string LocalStamp() {
  const platform::LocalTime t = platform::ToLocal(platform::Now());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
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
void LogRequest(const Request& req, int status, std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1fms", static_cast<double>(us) / 1000.0);
  std::string line = LocalStamp() + " " + req.method + " " + LoggedPath(req.path) + " " +
                     std::to_string(status) + " " + took + "\n";
  std::fputs(line.c_str(), stderr);
  // Windows' C runtime buffers standard error when it is a pipe: each line
  // goes out as it is written.
  std::fflush(stderr);
}

// The sign-in throttle's clock: the injected one when there is one.
std::function<int64_t()> MillisecondClock(const Clock& clock) {
  if (!clock) return nullptr;
  return [clock] { return clock() * 1000; };
}

Response FaultReply(const Fault& fault) {
  Response res;
  ReplyFault(res, fault);
  return res;
}

}  // namespace

struct DevServer::Impl final : httpd::Handler {
  Impl(Db& db, ServerOptions opts)
      : options(std::move(opts)),
        signer(options.tokenKey, options.tokenTtl, options.clock),
        throttle(options.loginThrottle, MillisecondClock(options.clock)),
        ctx{db, signer, options, &throttle, &changes, &stopping},
        site(ctx, changes) {
    RegisterEditorRoutes(router, ctx);
    RegisterContentRoutes(router, ctx);
    site.Register(router);
  }

  std::optional<httpd::Response> Admit(const httpd::Request&) override { return std::nullopt; }

  // Routes run on the server's threads: a render or a store call holds its
  // thread, and each thread serves many connections.
  void Serve(httpd::Request raw, std::shared_ptr<httpd::Answer> answer) override {
    const auto start = std::chrono::steady_clock::now();
    ++running;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{running};
    Request req;
    static_cast<httpd::Request&>(req) = std::move(raw);
    Response res;
    std::string why;
    if (!Decode(req, why)) {
      res = FaultReply(Fault{400, why});
    } else if (const Route* route = router.Find(req)) {
      try {
        (*route)(req, res);
      } catch (const std::exception& e) {
        res = FaultReply(Fault{500, std::string("internal error: ") + e.what()});
      } catch (...) {
        res = FaultReply(Fault{500, "internal error"});
      }
    } else {
      res = FaultReply(Fault{404, "not found"});
    }
    if (options.logRequests) LogRequest(req, res.status, start);
    if (res.stream) {
      StreamStart stream = std::move(res.stream);
      return stream(std::move(static_cast<httpd::Response&>(res)), std::move(answer));
    }
    answer->Reply(std::move(res));
  }

  // The library's own refusals, in the API's JSON form.
  httpd::Response Refusal(int status, std::string message) override {
    std::string why;
    switch (status) {
      case 400:
        why =
            message.find("Content-Length") != std::string::npos
                ? "invalid Content-Length"
                : "malformed request" + message.substr(std::min(message.find(':'), message.size()));
        break;
      case 408:
        why = "the request did not arrive within " + std::to_string(options.http.request.count()) +
              " ms";
        break;
      case 413:
        why = "request body too large";
        break;
      case 414:
        why = "request line longer than " + std::to_string(options.http.lineBytes) + " bytes";
        break;
      case 431:
        why = "request head too large: more than " + std::to_string(options.http.headerLines) +
              " header lines, or more than " + std::to_string(options.http.headerBytes) + " bytes";
        break;
      default:
        why = std::move(message);
    }
    return FaultReply(Fault{status, why});
  }

  ServerOptions options;
  TokenSigner signer;
  LoginThrottle throttle;
  ChangeFeed changes;
  std::atomic<bool> stopping{false};
  std::atomic<int> running{0};  // routes running now
  Context ctx;
  Site site;
  Router router;
  std::unique_ptr<httpd::Server> http;
  std::thread thread;
};

DevServer::DevServer(Db& db, ServerOptions options)
    : impl_(std::make_unique<Impl>(db, std::move(options))) {}

DevServer::~DevServer() { Stop(); }

Result<int> DevServer::Start() {
  const auto& o = impl_->options;
  auto bound = httpd::Server::Bind(*impl_, o.host, o.port, o.http);
  if (!bound) {
    return Fail("listen " + o.host + ":" + std::to_string(o.port) + ": " + bound.error().message);
  }
  impl_->http = std::move(*bound);
  impl_->thread = std::thread([s = impl_->http.get()] { s->Run(); });
  return impl_->http->Port();
}

void DevServer::Stop() {
  if (impl_->thread.joinable()) {
    impl_->stopping = true;  // renders in progress stop at their next check
    impl_->site.Close();     // ends the open event streams of the site pages
    // Routes still running (a render that stops at its next check) write
    // their replies before the connections end.
    for (int i = 0; i < 1000 && impl_->running > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->http->Stop();
    impl_->thread.join();
  }
}

}  // namespace korvi::dev
