/*
 * Runs a scripted HTTP server on a free loopback port for tests, recording every request and
 * answering it from routes registered at runtime. Each request goes through Serve. Serve records
 * the method, path, query, lower-cased headers and body or multipart parts under the shared mutex,
 * then picks the newest matching route and runs its handler outside the lock. A handler's Answer
 * can make the reply hang until Release or shutdown, wait for a delay, or cut the body in half.
 * One condition variable carries new requests, releases and the stop flag to waiting tests and
 * hung replies. The constructor blocks until the server is listening, and the destructor wakes all
 * waiters before stopping and joining.
 */
#include "fake/fake_server.h"

#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace korvi::fake {
namespace {

// The unsigned char cast keeps bytes of 0x80 and above from reaching std::tolower as negative
// values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// httplib adds the peer's addresses to the request headers; they were not sent.
bool IsAddedByServer(const std::string& lowerName) {
  return lowerName == "remote_addr" || lowerName == "remote_port" || lowerName == "local_addr" ||
         lowerName == "local_port";
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') {
    return path.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  }
  return pattern == path;
}

// httplib listens with a backlog of 5: a burst of concurrent connections
// would have its extra handshakes dropped and retried a second later.
class Server : public httplib::Server {
 public:
  // Calls listen again on the already-bound socket, which is reachable here as a protected member
  // of httplib::Server.
  void WidenBacklog() { ::listen(svr_sock_, 128); }
};

}  // namespace

// A header that is absent reads as an empty string; the name must be lower-cased, as stored.
std::string Recorded::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

const FormPart* Recorded::Part(const std::string& name) const {
  for (const FormPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

struct FakeServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };

  Server svr;
  std::atomic<bool> listenEnded{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // a request arrived, a release, the end
  std::vector<Recorded> requests;
  std::vector<Route> routes;
  // Counts calls to Release; a hung reply waits until this differs from the value seen when its
  // request was recorded.
  std::uint64_t releases = 0;
  bool stopping = false;

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);
  Recorded Record(const httplib::Request& req, const httplib::ContentReader* reader);
};

Recorded FakeServer::Impl::Record(const httplib::Request& req,
                                  const httplib::ContentReader* reader) {
  Recorded rec;
  rec.method = req.method;
  // Without a "?" the whole target is the path and the query stays empty.
  const auto q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    std::string key = Lower(name);
    if (IsAddedByServer(key)) continue;
    auto [it, fresh] = rec.headers.emplace(std::move(key), value);
    // Repeated headers are joined with ", " in the order received, so values "1" then "2" give "1,
    // 2".
    if (!fresh) it->second += ", " + value;
  }
  if (reader == nullptr) {
    rec.body = req.body;
  } else if (req.is_multipart_form_data()) {
    (*reader)(
        [&](const httplib::MultipartFormData& part) {
          // Each part header opens a new entry, and the content callback appends to the latest
          // one.
          rec.parts.push_back({part.name, part.filename, part.content_type, {}});
          return true;
        },
        [&](const char* data, std::size_t len) {
          rec.parts.back().content.append(data, len);
          return true;
        });
  } else {
    (*reader)([&](const char* data, std::size_t len) {
      rec.body.append(data, len);
      return true;
    });
  }
  return rec;
}

void FakeServer::Impl::Serve(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  Recorded rec = Record(req, reader);
  Handler handler;
  // A Release that comes once the request is recorded (a test waits for
  // that) releases it, even before its handler has run.
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu);
    seen = releases;
    requests.push_back(rec);
    // Routes are searched newest first, so a later On for a matching path and method overrides an
    // earlier one.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if (it->method == rec.method && PathMatches(it->path, rec.path)) {
        handler = it->handler;
        break;
      }
    }
  }
  // Wakes WaitForRequests callers.
  cv.notify_all();

  Answer answer;
  if (handler) {
    // The handler is a copy run without the lock, so it may call other FakeServer methods.
    answer = handler(rec);
  } else {
    answer.status = 404;
    answer.body = R"({"code":404,"message":"no route for )" + rec.method + " " + rec.path + "\"}";
  }

  {
    std::unique_lock lock(mu);
    if (answer.hang) {
      cv.wait(lock, [&] { return stopping || releases != seen; });
    }
    // Only shutdown cuts a delay short; Release does not.
    if (answer.delay.count() > 0) cv.wait_for(lock, answer.delay, [&] { return stopping; });
  }

  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (answer.closeMidBody) {
    auto body = std::make_shared<std::string>(std::move(answer.body));
    res.set_content_provider(body->size(), answer.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Only half of the declared length is written, and returning false
                               // ends the connection; a 10-byte body sends 5 bytes.
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // closes the connection before the announced end
                             });
  } else {
    res.set_content(answer.body, answer.contentType);
  }
}

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
#ifndef _WIN32
  // A client that gives up closes its socket; answering it then must not
  // end the test program.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  Impl* impl = impl_.get();
  Server& svr = impl->svr;
  // Hanging replies each hold a worker; keep enough for the rest.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_timeout(1);

  // The regex matches every path; real routing happens in Serve.
  const std::string any = ".*";
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res, nullptr);
  };
  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->Serve(req, res, &reader); };
  svr.Get(any, plain);
  svr.Post(any, withBody);
  svr.Put(any, withBody);
  svr.Patch(any, withBody);
  svr.Delete(any, withBody);
  svr.Delete(any, plain);  // a DELETE without a body
  svr.Options(any, plain);

  port_ = svr.bind_to_any_port("127.0.0.1");
  // Binding fails when the port is not positive.
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  svr.WidenBacklog();
  thread_ = std::thread([impl] {
    impl->svr.listen_after_bind();
    // Lets the wait loop below end if listening failed at once.
    impl->listenEnded = true;
  });
  // Stop() only works once the server runs, so wait for that.
  while (!svr.is_running() && !impl->listenEnded)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) {
    thread_.join();
    throw std::runtime_error("fake server: cannot listen");
  }
}

FakeServer::~FakeServer() {
  {
    std::lock_guard lock(impl_->mu);
    // Setting stopping under the lock and then notifying lets hung and delayed replies finish
    // before the server stops.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->svr.stop();
  thread_.join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Routes are never removed; a later registration shadows earlier ones.
void FakeServer::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeServer::Reply(std::string method, std::string path, int status, std::string body,
                       std::string contentType) {
  On(std::move(method), std::move(path),
     [status, body = std::move(body), contentType = std::move(contentType)](const Recorded&) {
       Answer a;
       a.status = status;
       a.body = body;
       a.contentType = contentType;
       return a;
     });
}

std::vector<Recorded> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Counts requests recorded since the last Clear; returns false on timeout.
bool FakeServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

// Routes and the release count are kept.
void FakeServer::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void FakeServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // One Release frees every reply hanging at that moment, but not requests recorded afterwards.
    ++impl_->releases;
  }
  impl_->cv.notify_all();
}

}  // namespace korvi::fake
