// The editor service client: the business server's login endpoint and its
// template-editor endpoints (render, config, upload) under the editor prefix.
// It keeps no settings of its own: the server address, prefix, user name,
// password and token are read from the shared Config at every call.
// Thread-safety: one Client is shared by all tool calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "config/config.h"
#include "http/http.h"
#include "json/json.h"

namespace korvi::editor {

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

  Result<LoginResponse> Login(const CancelToken& ctx, const std::string& server,
                              const std::string& username, const std::string& password) const;
  Result<RenderResponse> Render(const CancelToken& ctx, const std::string& source,
                                const std::string& name,
                                const std::optional<json::Value>& data) const;
  // The first JSON value of the reply body, byte for byte.
  Result<std::string> ConfigJSON(const CancelToken& ctx) const;
  Result<void> Upload(const CancelToken& ctx, const std::string& localPath,
                      const std::string& target, const std::string& content) const;

 private:
  std::shared_ptr<config::Config> cfg_;
  http::Client http_;
};

}  // namespace korvi::editor
