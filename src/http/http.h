// One HTTP client over libcurl for every caller (editor, content, start-up).
// A Client has a whole-exchange time-out (connect, send, redirects, reply
// body); redirects are followed as an ordinary client does; there are no
// retries. A request is aborted at once when its CancelToken is cancelled.
// Thread-safety: a Client is immutable; Do may run from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace korvi::http {

struct Header {
  std::string name;
  std::string value;
};

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename;     // set for a file part
  std::optional<std::string> contentType;  // e.g. application/octet-stream
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;        // raw body, sent as is
  std::optional<std::vector<Part>> form;  // multipart/form-data body instead
  // Reading of the reply body stops after this many bytes (the rest is not
  // read); Response::truncated tells that it happened.
  std::size_t maxBody = 8 * 1024 * 1024;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  bool truncated = false;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Transport failures (no connection, time-out, cancellation, unusable URL)
  // read "<METHOD> <url>: <libcurl's reason>".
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
