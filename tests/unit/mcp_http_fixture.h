// The HTTP tests' server and clients: a server on 127.0.0.1 with a few
// tools (echo, a call that waits for its cancellation, a counter, a large
// reply), requests of both eras, and a raw TCP connection that sends bytes
// exactly as given.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "mcp/http_transport.h"
#include "mcp/server.h"

// Shared by the HTTP test files of one test program: one definition of
// each (inline), in a namespace of its own.
namespace korvi::mcp::httptest {

using namespace std::chrono_literals;

struct TextInput {
  std::string text;
};

struct Empty {};

inline constexpr const char* kToken = "s3cret-token";
inline constexpr const char* kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

inline std::string ModernBody(const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + kModernMeta + "}}";
}

inline constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.AddTool<TextInput>({"echo", "Echo", "echoes"},
                            Record<TextInput>().Field("text", &TextInput::text, kRequired, "text"),
                            [](const CallContext&, const TextInput& in) -> Result<ToolResult> {
                              return TextResult(in.text);
                            });
    srv_.AddTool<Empty>({"wait", "Wait", "waits for cancellation"}, Record<Empty>(),
                        [this](const CallContext& ctx, const Empty&) -> Result<ToolResult> {
                          ++waiting_;
                          while (!ctx.cancel.Cancelled()) std::this_thread::sleep_for(1ms);
                          ++cancelled_;
                          return Fail("cancelled");
                        });
    srv_.AddTool<Empty>({"count", "Count", "counts its calls"}, Record<Empty>(),
                        [this](const CallContext&, const Empty&) -> Result<ToolResult> {
                          return TextResult("call " + std::to_string(++counted_));
                        });
    srv_.AddTool<Empty>({"big", "Big", "a large reply"}, Record<Empty>(),
                        [](const CallContext&, const Empty&) -> Result<ToolResult> {
                          return TextResult(std::string(std::size_t{32} << 20, 'x'));
                        });
    HttpOptions o;
    o.token = kToken;
    o.maxBody = 4096;
    o.inFlight = 2;
    o.streams = 1;
    o.keepAlive = 1s;
    o.allowedOrigins = {"https://app.example"};
    Adjust(o);
    auto bound = HttpServer::Bind(srv_, o);
    ASSERT_TRUE(bound) << bound.error().message;
    http_ = std::move(*bound);
    port_ = http_->Port();
    thread_ = std::thread([this] { (void)http_->Run(); });
  }
  // Changes the options of the server a test suite starts.
  virtual void Adjust(HttpOptions&) {}
  void TearDown() override {
    if (http_) http_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  httplib::Headers Good(const std::string& method = "tools/list") const {
    return {{"Authorization", std::string("Bearer ") + kToken},
            {"Accept", "application/json, text/event-stream"},
            {"MCP-Protocol-Version", "2026-07-28"},
            {"Mcp-Method", method}};
  }

  struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
  };
  Reply Send(const std::string& method, const std::string& path, httplib::Headers headers,
             const std::string& body, const std::string& type = "application/json") {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    if (!body.empty() || method == "POST") {
      req.body = body;
      req.set_header("Content-Type", type);
    }
    auto r = cli.send(req);
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }
  Reply Post(httplib::Headers headers, const std::string& body) {
    return Send("POST", "/mcp", std::move(headers), body);
  }

  // Opens a stream that is read until `stop`, on a thread of its own.
  std::thread Stream(httplib::Headers headers, std::string body, std::atomic<bool>& stop,
                     std::atomic<int>& status) {
    return std::thread(
        [this, headers = std::move(headers), body = std::move(body), &stop, &status] {
          httplib::Client cli("127.0.0.1", port_);
          httplib::Request req;
          req.method = body.empty() ? "GET" : "POST";
          req.path = "/mcp";
          req.headers = headers;
          if (!body.empty()) {
            req.body = body;
            req.set_header("Content-Type", "application/json");
          }
          req.response_handler = [&status](const httplib::Response& res) {
            status = res.status;
            return true;
          };
          req.content_receiver = [&stop](const char*, std::size_t, std::uint64_t, std::uint64_t) {
            return !stop.load();
          };
          (void)cli.send(req);
        });
  }

  std::string Initialize() {
    httplib::Headers h = Good();
    h.erase("Mcp-Method");
    h.erase("MCP-Protocol-Version");
    auto r = Post(h, kInitialize);
    EXPECT_EQ(r.status, 200) << r.body;
    auto it = r.headers.find("Mcp-Session-Id");
    return it == r.headers.end() ? "" : it->second;
  }

  McpServer srv_{{"test", "Test", "1.0"}, "instructions"};
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> waiting_{0};
  std::atomic<int> cancelled_{0};
  std::atomic<int> counted_{0};
};

template <class F>
inline bool WaitFor(F done) {  // asks `done` once per turn: it may not give the same answer twice
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A TCP connection to 127.0.0.1 that sends bytes exactly as given (a
// client's own library would mend them).
class RawConnection {
 public:
  explicit RawConnection(int port) {
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(0x7f000001);
    connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
#ifdef _WIN32
    ::closesocket(sock_);
#else
    ::close(sock_);
#endif
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef MSG_NOSIGNAL
      constexpr int kFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a signal
#else
      constexpr int kFlags = 0;
#endif
      const auto n = ::send(sock_, bytes.data(), static_cast<int>(bytes.size()), kFlags);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until `marker` has come (or the server closes the
  // connection, or `cap` has passed).
  std::string ReceiveUntil(std::string_view marker, std::chrono::milliseconds cap = 10s) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + cap;
    bool closed = false;
    while (got.find(marker) == std::string::npos && !closed &&
           std::chrono::steady_clock::now() < end) {
      got += Receive(10ms, closed);
    }
    return got;
  }
  // What arrives until the server closes the connection, or until nothing
  // has come for `quiet`; `closed` tells which.
  std::string Receive(std::chrono::milliseconds quiet, bool& closed) {
    std::string got;
    closed = false;
    for (;;) {
#ifdef _WIN32
      WSAPOLLFD p{sock_, POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
#else
      // poll, not select: the descriptor may be past FD_SETSIZE.
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
#endif
      char buf[4096];
      const auto n = ::recv(sock_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
#ifdef _WIN32
  SOCKET sock_;
#else
  int sock_;
#endif
  bool connected_ = false;
};

inline std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace korvi::mcp::httptest
