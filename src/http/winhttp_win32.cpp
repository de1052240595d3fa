// The HTTP exchange on Windows, over the system's own client
// (platform/http.h, WinHTTP): the program ships no HTTP library. Here the
// request is checked and its body encoded (a multipart form gets its own
// Content-Type with the boundary), and the exchange runs on a thread of its
// own, so that the caller returns at once on a cancellation or at the
// deadline whether or not the system ends the blocked call when its handle
// is closed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/internal.h"
#include "platform/http.h"

namespace korvi::http {
namespace {

using internal::EqualsFold;
using internal::IsFieldValue;
using internal::IsToken;

// "name" for a form's Content-Disposition: quote, CR and LF percent-escaped.
std::string FormName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Boundary() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b = "------------------------";
  for (int i = 0; i < 24; ++i) b.push_back(kHex[rd() & 15]);
  return b;
}

std::string Multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const Part& p : parts) {
    body +=
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + FormName(p.name) + "\"";
    if (p.filename) body += "; filename=\"" + FormName(*p.filename) + "\"";
    body += "\r\n";
    if (p.contentType) body += "Content-Type: " + *p.contentType + "\r\n";
    body += "\r\n";
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

// The request in the platform's terms: headers as given (a form's own
// Content-Type in place of one the caller gave), the body encoded.
platform::HttpRequest Encode(const Request& req) {
  platform::HttpRequest out;
  out.method = req.method;
  out.url = req.url;
  out.maxBody = req.maxBody;
  out.withBody =
      req.body.has_value() || req.form.has_value() || req.method == "POST" || req.method == "PUT";
  for (const Header& hd : req.headers) {
    if (req.form && EqualsFold(hd.name, "Content-Type")) continue;
    out.headers.push_back({hd.name, hd.value});
  }
  if (req.form) {
    const std::string boundary = Boundary();
    out.body = Multipart(*req.form, boundary);
    out.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  } else if (req.body) {
    out.body = *req.body;
  }
  return out;
}

Response Decode(platform::HttpReply&& reply) {
  Response resp;
  resp.status = reply.status;
  for (auto& f : reply.headers) resp.headers.push_back({std::move(f.name), std::move(f.value)});
  resp.body = std::move(reply.body);
  resp.truncated = reply.truncated;
  return resp;
}

// One exchange and its outcome, shared with the thread that runs it; an
// abandoned one ends on its own.
struct Job {
  Job(const Request& req, std::chrono::milliseconds timeout) : exchange(Encode(req), timeout) {}
  platform::HttpExchange exchange;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<platform::HttpReply>> outcome;
  bool cancelled = false;
};

}  // namespace

namespace internal {

Result<Response> Send(const Request& req, std::chrono::milliseconds timeout,
                      const CancelToken& cancel) {
  const std::string prefix = req.method + " " + req.url + ": ";
  if (cancel.Cancelled()) return Fail(prefix + "context canceled");
  if (!IsToken(req.method)) return Fail(prefix + "invalid method \"" + req.method + "\"");
  for (const Header& hd : req.headers) {
    if (!IsToken(hd.name) || !IsFieldValue(hd.value)) {
      return Fail(prefix + "invalid header field \"" + hd.name + "\"");
    }
  }
  auto job = std::make_shared<Job>(req, timeout);
  std::thread([job] {
    auto outcome = job->exchange.Run();
    std::lock_guard lock(job->mu);
    job->outcome = std::move(outcome);
    job->cv.notify_all();
  }).detach();
  const std::uint64_t sub = cancel.Subscribe([job] {
    {
      std::lock_guard lock(job->mu);
      job->cancelled = true;
    }
    job->cv.notify_all();
    job->exchange.Abort();
  });

  std::unique_lock lock(job->mu);
  job->cv.wait_until(lock, job->exchange.Deadline(),
                     [&] { return job->outcome.has_value() || job->cancelled; });
  const bool done = job->outcome.has_value();
  const bool cancelled = job->cancelled;
  std::optional<Result<platform::HttpReply>> outcome = std::move(job->outcome);
  lock.unlock();
  cancel.Unsubscribe(sub);
  if (done) {
    if (!*outcome) return Fail(prefix + outcome->error().message);
    return Decode(std::move(**outcome));
  }
  job->exchange.Abort();
  if (cancelled) return Fail(prefix + "context canceled");
  return Fail(prefix + job->exchange.TimedOut());
}

}  // namespace internal
}  // namespace korvi::http
