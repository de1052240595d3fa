// A content client pointed at a fake business server, with helpers that turn
// a tool call's outcome into one comparable text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "content/client.h"
#include "fake/fake_server.h"

namespace korvi::content {

inline constexpr const char* kBase = "/api/tenant/v1";

class ContentFixture : public ::testing::Test {
 protected:
  ContentFixture() { cfg->Fields().ServerURL = srv.URL(); }

  // Answers method + base path + path with status 200, code 0 and `data`
  // (raw JSON text).
  void Data(const std::string& method, const std::string& path, const std::string& data) {
    srv.Reply(method, kBase + path, 200, R"({"code":0,"message":"ok","data":)" + data + "}");
  }

  // The text of a successful result, or "ERR " and the error's message.
  static std::string Out(const Result<mcp::ToolResult>& r) {
    if (!r) return "ERR " + r.error().message;
    if (r->isError || r->texts.size() != 1) return "BAD RESULT";
    return r->texts[0];
  }
  static std::string Out(const Result<std::string>& r) {
    return r ? *r : "ERR " + r.error().message;
  }
  // The data of a reply written compactly; "" when it had none.
  static std::string Out(const Result<content::Data>& r) {
    if (!r) return "ERR " + r.error().message;
    return *r ? json::Write(**r) : "";
  }

  // "METHOD path?query" of every request the server saw.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    }
    return out;
  }

  fake::FakeServer srv;
  std::shared_ptr<config::Config> cfg = config::Config::NewConfig();
  ContentClient cli{cfg, kBase};
  mcp::CallContext ctx{};
};

}  // namespace korvi::content
