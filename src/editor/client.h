// The editor service client: the business server's login endpoint and its
// template-editor endpoints (render, config, upload) under the editor prefix.
// It keeps no settings of its own: the server address, prefix, user name,
// password and token are read from the shared Config at every call, so a
// change by `configure`, `login` or start-up applies to the next request.
// Only status 200 is a success; other statuses fail with the status and the
// first 512 bytes of the reply body. Transport failures come back unchanged.
// Thread-safety: one Client is shared by all tool calls; it has no mutable
// state, and every Config access goes through the Config's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/progress.h"
#include "base/result.h"
#include "config/config.h"
#include "http/http.h"
#include "json/json.h"

namespace korvi::editor {

inline constexpr std::chrono::seconds kTimeout{30};

struct LoginResponse {
  std::string token;
  std::string tokenType;
  std::int64_t expiresAt = 0;
  std::string username;
};

struct RenderResponse {
  std::string html;
  std::string error;
};

class Client {
 public:
  // An HTTP client with a whole-exchange time-out of 30 seconds.
  explicit Client(std::shared_ptr<config::Config> cfg);
  Client(std::shared_ptr<config::Config> cfg, std::chrono::milliseconds timeout);

  // Stores a non-empty server (the editor prefix untouched), then a non-empty
  // user name and password, and logs in with the configured account. The
  // token of the reply is stored. What was stored first stays on failure.
  Result<LoginResponse> Login(const CancelToken& ctx, const std::string& server,
                              const std::string& username, const std::string& password) const;
  // `name` is sent only when non-empty, `data` only when present and not null.
  Result<RenderResponse> Render(const CancelToken& ctx, const std::string& source,
                                const std::string& name,
                                const std::optional<json::Value>& data) const;
  // The first JSON value of the reply body, byte for byte.
  Result<std::string> ConfigJSON(const CancelToken& ctx) const;
  // An empty target means "/" and the last element of `localPath`. The
  // bytes sent so far go to `progress` as the body goes out.
  Result<void> Upload(const CancelToken& ctx, const std::string& localPath,
                      const std::string& target, const std::string& content,
                      const Progress& progress = {}) const;

 private:
  Result<http::Response> PostJson(const CancelToken& ctx, const std::string& url,
                                  const json::Ordered& record) const;
  void Authorize(http::Request& req) const;

  std::shared_ptr<config::Config> cfg_;
  http::Client http_;
};

// The error excerpt of a reply body: its first 512 bytes, without leading and
// trailing white space (the cut may fall inside a multi-byte character).
std::string ReadErrBody(std::string_view body);

// The text of the first JSON value in `body`, leading white space dropped and
// whatever follows the value ignored; fails with the JSON reader's message
// when that value is not well-formed (an empty body included). Bytes that are
// not UTF-8 stay as they are in the text and do not make it ill-formed.
Result<std::string_view> FirstValue(std::string_view body);

// The last element of a "/"-separated path: trailing "/" removed, then what
// follows the last "/"; "/" when only slashes remain, "." for "".
std::string BaseName(std::string_view path);

}  // namespace korvi::editor
