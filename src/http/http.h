// One HTTP client for every caller (editor, content, start-up): over
// libcurl, loaded on the first request rather than at program start, or on
// Windows over WinHTTP.
// A Client has a whole-exchange time-out (connect, send, redirects, reply
// body); redirects are followed as an ordinary client does; there are no
// retries. A request is aborted at once when its CancelToken is cancelled.
// Thread-safety: a Client is immutable; Do may run from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/progress.h"
#include "base/result.h"

namespace korvi::http {

struct Header {
  std::string name{};
  std::string value{};
};

// One part of a multipart/form-data body.
struct Part {
  std::string name{};
  std::string data{};
  std::optional<std::string> filename{};     // set for a file part
  std::optional<std::string> contentType{};  // e.g. application/octet-stream
};

// Only the headers given are added (no Content-Type of the client's own, no
// "Expect"); a form sends its own multipart Content-Type with the boundary.
// POST and PUT always send a body (Content-Length: 0 when none is given);
// GET and DELETE only when one is given.
struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url{};           // must name its scheme: http or https
  std::vector<Header> headers{};
  std::optional<std::string> body{};        // raw body, sent as is
  std::optional<std::vector<Part>> form{};  // multipart/form-data body instead
  // Reading of the reply body stops after this many bytes (the rest is not
  // read); Response::truncated tells that it happened.
  std::size_t maxBody = 8 * 1024 * 1024;
  // The bytes of the body sent so far, of the whole body, as they go out.
  Progress progress{};
};

// Any status is a response, not an error. A body cut at maxBody is a
// response too, with truncated set.
struct Response {
  long status = 0;
  std::vector<Header> headers{};  // of the last reply, after redirects
  std::string body{};
  bool truncated = false;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Transport failures (no connection, time-out, unusable URL, connection
  // lost mid-body) read "<METHOD> <url>: <libcurl's reason>"; a cancelled
  // request reads "<METHOD> <url>: context canceled"; when libcurl cannot
  // be loaded, "<METHOD> <url>: load libcurl.so.4: <reason>".
  Result<Response> Do(const Request& req, const CancelToken& cancel = {}) const;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// Form-encoded query escaping: letters, digits, "-_.~" kept, space -> "+",
// every other byte -> %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// Path-segment escaping: letters, digits and "-_.~$&+:=@" kept, every other
// byte -> %XX (upper-case hex).
std::string PathEscape(std::string_view s);

}  // namespace korvi::http
