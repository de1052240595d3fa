// The system's own HTTP client (WinHTTP), declared and built only on
// Windows; Linux and macOS load libcurl in http/ instead. One exchange: the
// request as given (method, URL, headers, a body already encoded),
// redirects followed (at most ten; 301 and 302 after a POST, and 303, go on
// as a GET without the body), the reply body read up to a limit, every
// blocking call bounded by the whole-exchange time-out, the system's proxy
// settings and certificate store.
// Thread-safety: Run on one thread; Abort, TimedOut and Deadline from any
// thread, also while Run is under way.
#pragma once
#if defined(_WIN32)

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvi::platform {

struct HttpField {
  std::string name{};
  std::string value{};
};

struct HttpRequest {
  std::string method{};
  std::string url{};
  std::vector<HttpField> headers{};  // sent as given, after every redirect too
  bool withBody = false;             // send `body` (also when it is empty)
  std::string body{};
  std::size_t maxBody = 0;  // the reply body stops here (the rest is not read)
};

struct HttpReply {
  long status = 0;
  std::vector<HttpField> headers{};  // of the last reply
  std::string body{};
  bool truncated = false;  // more than maxBody bytes were there
};

class HttpExchange {
 public:
  using Clock = std::chrono::steady_clock;
  HttpExchange(HttpRequest req, std::chrono::milliseconds timeout);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Runs the exchange on the calling thread. Any status is a reply; a
  // failure is the reason alone: "context canceled" after Abort, the
  // TimedOut text at the deadline, else the system's wording.
  Result<HttpReply> Run();
  // Ends a Run under way at once (its blocked call fails), or the next one.
  void Abort();
  // "Operation timed out after <ms> milliseconds with <n> bytes received".
  std::string TimedOut() const;
  Clock::time_point Deadline() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvi::platform

#endif
