// An in-process MCP session: serves an mcp::McpServer on a thread over a pair of
// pipes and speaks JSON-RPC lines to it, as a client would.
//
//   korvi::testing::Session s(srv->MCP());
//   s.Initialize();
//   auto r = s.Call(1, "read_file", {{"path", "/a.tpl"}});  // the whole reply
//   EXPECT_EQ(korvi::testing::ResultText(r), "...");
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "json/json.h"
#include "mcp/server.h"
#include "platform/stdio.h"
#include "portable.h"

namespace korvi::testing {

class Session {
 public:
  explicit Session(mcp::McpServer& srv) {
    int in[2], out[2];
    EXPECT_TRUE(MakePipe(in));
    EXPECT_TRUE(MakePipe(out));
    toServer_ = in[1];
    fromServer_ = out[0];
    thread_ = std::thread([this, &srv, rd = in[0], wr = out[1]] {
      (void)srv.Serve(rd, wr);
      ended_ = true;
      CloseFd(rd);
      CloseFd(wr);
    });
  }
  ~Session() {
    CloseInput();
    if (thread_.joinable()) thread_.join();
    CloseFd(fromServer_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One line as written (a line break is added).
  void SendLine(const std::string& text) {
    const std::string line = text + "\n";
    for (std::size_t off = 0; off < line.size();) {
      std::size_t n = 0;
      ASSERT_EQ(platform::WriteSome(toServer_, std::string_view(line).substr(off), n), 0);
      ASSERT_GT(n, 0u);
      off += n;
    }
  }
  void Send(const json::Ordered& msg) { SendLine(json::Write(msg)); }

  void CloseInput() {
    if (toServer_ >= 0) CloseFd(toServer_);
    toServer_ = -1;
  }
  // Waits until the server's Serve has returned.
  void Join() { thread_.join(); }
  bool Ended() const { return ended_; }

  // The next line from the server as written, without its line break;
  // "<end>" at the end of output, "<timeout>" when nothing arrives in time.
  std::string NextLine(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !platform::WaitReadable(fromServer_, static_cast<int>(left.count())))
        return "<timeout>";
      char tmp[65536];
      std::size_t n = 0;
      if (platform::ReadSome(fromServer_, tmp, sizeof tmp, n) != 0 || n == 0) return "<end>";
      buf_.append(tmp, n);
    }
  }

  // The next line from the server, parsed; null at the end of output or when
  // nothing arrives within `wait` (a test failure).
  json::Value Next(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    const std::string line = NextLine(wait);
    if (line == "<timeout>") {
      ADD_FAILURE() << "no reply from the server in time";
      return json::Value();
    }
    if (line == "<end>") return json::Value();  // end of output
    return json::Value::parse(line);
  }

  json::Value Request(int id, const std::string& method, json::Ordered params = nullptr) {
    json::Ordered msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) msg["params"] = std::move(params);
    Send(msg);
    return Next();
  }

  void Initialize() {
    auto r = Request(0, "initialize",
                     {{"protocolVersion", "2025-06-18"},
                      {"capabilities", json::Ordered::object()},
                      {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // Sends a tools/call without waiting for the reply.
  void StartCall(int id, const std::string& tool, json::Ordered args) {
    json::Ordered params = {{"name", tool}, {"arguments", std::move(args)}};
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", std::move(params)}});
  }

  json::Value Call(int id, const std::string& tool, json::Ordered args = json::Ordered::object()) {
    StartCall(id, tool, std::move(args));
    return Next();
  }

 private:
  int toServer_ = -1, fromServer_ = -1;
  std::string buf_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The only text of a tool result ("" when the reply has none).
inline std::string ResultText(const json::Value& reply) {
  if (!reply.contains("result") || !reply.at("result").contains("content")) return "";
  const auto& content = reply.at("result").at("content");
  if (!content.is_array() || content.size() != 1) return "";
  return content[0].value("text", "");
}

inline bool IsError(const json::Value& reply) {
  return reply.contains("result") && reply.at("result").value("isError", false);
}

}  // namespace korvi::testing
