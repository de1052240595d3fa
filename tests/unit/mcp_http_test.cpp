// The MCP library over Streamable HTTP on 127.0.0.1, through real sockets:
// every rejection a request can meet before a method runs, both eras'
// exchanges, legacy sessions and their streams, cancellation by closing a
// stream, and the limits on requests in flight and open streams.
#include "mcp_http_fixture.h"

namespace korvi::mcp {
namespace {

using namespace httptest;

TEST_F(HttpTest, RejectsEveryBadRequestBeforeAnyMethodRuns) {
  const std::string echo = ModernBody("tools/call", R"("name":"echo","arguments":{"text":"hi"})");
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> set;  // "" value: header removed
    std::string body;
    const char* type;
    int status;
    const char* inBody;
  };
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  const Case cases[] = {
      {"foreign origin",
       "POST",
       "/mcp",
       {{"Origin", "http://evil.example"}},
       echo,
       "application/json",
       403,
       "Forbidden"},
      {"non-loopback host",
       "POST",
       "/mcp",
       {{"Host", "evil.example:" + std::to_string(port_)}},
       echo,
       "application/json",
       403,
       "Forbidden"},
      {"no token",
       "POST",
       "/mcp",
       {{"Authorization", ""}},
       echo,
       "application/json",
       401,
       "Unauthorized"},
      {"wrong token",
       "POST",
       "/mcp",
       {{"Authorization", "Bearer s3cret-tokem"}},
       echo,
       "application/json",
       401,
       "Unauthorized"},
      {"token of another scheme",
       "POST",
       "/mcp",
       {{"Authorization", "Basic s3cret-token"}},
       echo,
       "application/json",
       401,
       "Unauthorized"},
      {"no protocol version header",
       "POST",
       "/mcp",
       {{"MCP-Protocol-Version", ""}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"protocol version header differs",
       "POST",
       "/mcp",
       {{"MCP-Protocol-Version", "2025-11-25"}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"modern header on a body without _meta",
       "POST",
       "/mcp",
       {},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       "application/json",
       400,
       "-32020"},
      {"no Mcp-Method",
       "POST",
       "/mcp",
       {{"Mcp-Method", ""}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"Mcp-Method differs",
       "POST",
       "/mcp",
       {{"Mcp-Method", "tools/list"}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"no Mcp-Name",
       "POST",
       "/mcp",
       {{"Mcp-Method", "tools/call"}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"Mcp-Name differs",
       "POST",
       "/mcp",
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "wait"}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"Mcp-Name badly encoded",
       "POST",
       "/mcp",
       {{"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?ZWNo*G8=?="}},
       echo,
       "application/json",
       400,
       "-32020"},
      {"unsupported version",
       "POST",
       "/mcp",
       {{"MCP-Protocol-Version", "2099-01-01"}},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
       R"("io.modelcontextprotocol/protocolVersion":"2099-01-01",)"
       R"("io.modelcontextprotocol/clientCapabilities":{}}}})",
       "application/json",
       400,
       "-32022"},
      {"unknown method",
       "POST",
       "/mcp",
       {{"Mcp-Method", "nope/nothing"}},
       ModernBody("nope/nothing"),
       "application/json",
       404,
       "-32601"},
      {"no session",
       "POST",
       "/mcp",
       {{"MCP-Protocol-Version", "2025-11-25"}},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       "application/json",
       400,
       "Mcp-Session-Id header is required"},
      {"unknown session",
       "POST",
       "/mcp",
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Session-Id", "0123abcd"}},
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       "application/json",
       404,
       "Session not found"},
      {"unknown session on GET",
       "GET",
       "/mcp",
       {{"MCP-Protocol-Version", "2025-11-25"},
        {"Mcp-Session-Id", "0123abcd"},
        {"Accept", "text/event-stream"}},
       "",
       "",
       404,
       "Session not found"},
      {"unknown session on DELETE",
       "DELETE",
       "/mcp",
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Session-Id", "0123abcd"}},
       "",
       "",
       404,
       "Session not found"},
      {"oversized body",
       "POST",
       "/mcp",
       {},
       ModernBody("tools/list", R"("pad":")" + std::string(5000, 'x') + "\""),
       "application/json",
       413,
       ""},
      {"wrong content type",
       "POST",
       "/mcp",
       {},
       ModernBody("tools/list"),
       "text/plain",
       415,
       "Unsupported Media Type"},
      {"JSON only in Accept",
       "POST",
       "/mcp",
       {{"Accept", "application/json"}},
       ModernBody("tools/list"),
       "application/json",
       406,
       "Not Acceptable"},
      {"neither in Accept",
       "POST",
       "/mcp",
       {{"Accept", "text/html"}},
       ModernBody("tools/list"),
       "application/json",
       406,
       "Not Acceptable"},
      {"not JSON", "POST", "/mcp", {}, "{not json", "application/json", 400, "-32700"},
      {"other path", "POST", "/other", {}, ModernBody("tools/list"), "application/json", 404, ""},
      {"other HTTP method",
       "PUT",
       "/mcp",
       {},
       ModernBody("tools/list"),
       "application/json",
       405,
       "Method Not Allowed"},
      {"modern GET",
       "GET",
       "/mcp",
       {{"Accept", "text/event-stream"}},
       "",
       "",
       405,
       "Method Not Allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h = Good();
    for (const auto& [k, v] : c.set) {
      h.erase(k);
      if (!v.empty()) h.emplace(k, v);
    }
    auto r = Send(c.method, c.path, h, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.inBody), std::string::npos) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.headers.count("WWW-Authenticate"), 1u);
    }
    // A refusal before the body is read names no id (JSON-RPC's null is not
    // an MCP request id); one after it names the request's.
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(r.body.find(R"("id")"), std::string::npos) << r.body;
    }
    if (std::string_view(c.inBody) == "-32020") {
      EXPECT_TRUE(r.body.find(R"("id":7,)") != std::string::npos ||
                  r.body.find(R"("id":1,)") != std::string::npos)
          << r.body;
    }
  }
  EXPECT_EQ(waiting_, 0);
  // What passes the same checks is served: an allowed origin, the encoded
  // name, the server's own origin.
  for (const auto& [origin, name] : {std::pair<std::string, std::string>{"", "echo"},
                                     {"https://app.example", "=?base64?ZWNobw==?="},
                                     {self, "echo"}}) {
    httplib::Headers h = Good("tools/call");
    h.emplace("Mcp-Name", name);
    if (!origin.empty()) h.emplace("Origin", origin);
    auto r = Post(h, echo);
    EXPECT_EQ(r.status, 200) << origin << r.body;
    EXPECT_NE(r.body.find(R"("text":"hi")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("resultType":"complete")"), std::string::npos) << r.body;
  }
}

TEST_F(HttpTest, ModernRequestsStandAloneAndStreamWhenTheyAskForNotifications) {
  auto plain = Post(Good("server/discover"), ModernBody("server/discover"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("supportedVersions"), std::string::npos);
  EXPECT_EQ(plain.headers.find("Mcp-Session-Id"), plain.headers.end());
  auto typeOf = [](const Reply& r) {
    auto it = r.headers.find("Content-Type");
    return it == r.headers.end() ? std::string() : it->second;
  };
  EXPECT_EQ(typeOf(plain), "application/json");
  // A request with a log level set travels as an event stream.
  httplib::Headers h = Good("tools/list");
  auto streamed = Post(h, R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{"_meta":{)"
                          R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                          R"("io.modelcontextprotocol/clientCapabilities":{},)"
                          R"("io.modelcontextprotocol/logLevel":"info"}}})");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(typeOf(streamed), "text/event-stream");
  EXPECT_EQ(streamed.body.rfind("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"a\",", 0), 0u)
      << streamed.body;
  // A notification is accepted without a body.
  auto note = Post(Good("notifications/cancelled"),
                   R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{)" +
                       std::string(kModernMeta) + "}}");
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
}

TEST_F(HttpTest, LegacySessionsHaveTheirOwnLifecycleStreamAndEnd) {
  const std::string sid = Initialize();
  ASSERT_EQ(sid.size(), 32u);
  const std::string other = Initialize();
  EXPECT_NE(sid, other);
  httplib::Headers h = Good();
  h.erase("Mcp-Method");
  h.erase("MCP-Protocol-Version");
  h.emplace("MCP-Protocol-Version", "2025-11-25");
  h.emplace("Mcp-Session-Id", sid);
  auto initialized = Post(h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(initialized.status, 202);
  auto list = Post(h, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("name":"echo")"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("resultType"), std::string::npos);
  auto badVersion = h;
  badVersion.erase("MCP-Protocol-Version");
  badVersion.emplace("MCP-Protocol-Version", "1999-01-01");
  EXPECT_EQ(Post(badVersion, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})").status, 400);

  // One GET stream per session; it ends with the session.
  auto get = h;
  get.erase("Accept");
  get.emplace("Accept", "text/event-stream");
  std::atomic<bool> stop{false};
  std::atomic<int> status{0};
  std::thread stream = Stream(get, "", stop, status);
  ASSERT_TRUE(WaitFor([&] { return status != 0; }));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Send("GET", "/mcp", get, "").status, 409);
  EXPECT_EQ(Send("DELETE", "/mcp", h, "").status, 200);
  stream.join();  // ended by the server when the session closed
  EXPECT_EQ(Post(h, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})").status, 404);
}

TEST_F(HttpTest, ClosingTheStreamCancelsAndLimitsAnswer503) {
  // Two calls that run until cancelled fill the requests in flight.
  httplib::Headers h = Good("tools/call");
  h.emplace("Mcp-Name", "wait");
  const std::string body =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"wait","_meta":{)"
      R"("progressToken":"p","io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
  std::atomic<bool> stop{false};
  std::atomic<int> s1{0}, s2{0};
  std::thread a = Stream(h, body, stop, s1);
  std::thread b = Stream(h, body, stop, s2);
  ASSERT_TRUE(WaitFor([&] { return waiting_ == 2; }));
  auto busy = Post(Good("tools/list"), ModernBody("tools/list"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.count("Retry-After"), 1u);
  // The clients leave: both calls are cancelled, and the server goes on.
  stop = true;
  a.join();
  b.join();
  ASSERT_TRUE(WaitFor([&] { return cancelled_ == 2; }));
  ASSERT_TRUE(
      WaitFor([&] { return Post(Good("tools/list"), ModernBody("tools/list")).status == 200; }));

  // One open stream at most: a second listen gets 503.
  const std::string listen =
      ModernBody("subscriptions/listen", R"("notifications":{"toolsListChanged":true})");
  std::atomic<bool> stop2{false};
  std::atomic<int> s3{0};
  std::thread c = Stream(Good("subscriptions/listen"), listen, stop2, s3);
  ASSERT_TRUE(WaitFor([&] { return s3 != 0; }));
  EXPECT_EQ(s3, 200);
  auto second = Post(Good("subscriptions/listen"), listen);
  EXPECT_EQ(second.status, 503);
  stop2 = true;
  c.join();
}

TEST_F(HttpTest, ARefusedRequestEndsItsConnectionAndItsBodyIsNeverARequest) {
  // The body of a refused request (here a foreign origin's) is a whole
  // request without an Origin: read as the connection's next request, it
  // would run.
  const std::string inner =
      ModernBody("tools/call", R"("name":"echo","arguments":{"text":"smuggled"})");
  const std::string smuggled =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
      "\r\nAccept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2026-07-28\r\n"
      "Mcp-Method: tools/call\r\nMcp-Name: echo\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(inner.size()) + "\r\n\r\n" + inner;
  // The refusals: a foreign origin (the server's own check), a request line
  // too long and a header too long (the HTTP layer's).
  const std::string body =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(smuggled.size()) +
      "\r\n\r\n";
  const std::pair<std::string, std::string> outer[] = {
      {"403", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n" + body},
      {"414", "POST /mcp?" + std::string(9000, 'q') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body},
      {"431", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(9000, 'c') +
                  "\r\n" + body},
  };
  for (const auto& [status, request] : outer) {
    SCOPED_TRACE(status);
    RawConnection c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(request));
    // The body comes a moment later, as a slow network or a large body
    // brings it (read ahead with the head, it would be dropped anyway).
    std::this_thread::sleep_for(100ms);
    (void)c.Send(smuggled);  // fails once the server has closed
    bool closed = false;
    const std::string got = c.Receive(5s, closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + status)) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    EXPECT_TRUE(closed);
  }
}

// A server with a 1-second request deadline.
class HttpLimitsTest : public HttpTest {
 protected:
  void Adjust(HttpOptions& o) override { o.request = 1s; }
};

// A server that holds two connections.
class HttpOverflowTest : public HttpTest {
 protected:
  void Adjust(HttpOptions& o) override { o.connections = 2; }
};

TEST_F(HttpLimitsTest, OversizedHeadersGet431AndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::size_t headers;
    std::size_t length;
  };
  for (const Case& c : {Case{"too many headers", 150, 10}, Case{"a header too long", 1, 10000}}) {
    httplib::Headers h = Good();
    for (std::size_t i = 0; i < c.headers; ++i) {
      h.emplace("X-Filler-" + std::to_string(i), std::string(c.length, 'f'));
    }
    EXPECT_EQ(Post(h, ModernBody("tools/list")).status, 431) << c.name;
  }
  // An endless request line or header line is cut off, not gathered.
  for (const std::string start : {"GET /", "POST /mcp HTTP/1.1\r\nX-Long: "}) {
    RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    raw.Send(start);
    for (int i = 0; i < 64 && raw.Send(std::string(64 << 10, 'a')); ++i) {
    }
    bool closed = false;
    const std::string got = raw.Receive(1s, closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 4")) << start << ": " << got.substr(0, 80);
  }
  EXPECT_EQ(Post(Good(), ModernBody("tools/list")).status, 200);
}

TEST_F(HttpLimitsTest, ATricklingSenderGets408WhenItsRequestIsDue) {
  RawConnection c(port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // A byte every 100 ms: never a stall long enough for the per-read time-out.
  bool closed = false;
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    if (!c.Send("X")) break;
    got = c.Receive(100ms, closed);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
  EXPECT_EQ(Post(Good(), ModernBody("tools/list")).status, 200);
}

TEST_F(HttpOverflowTest, ConnectionsBeyondTheLimitGet503WhileASilentOneWaits) {
  // Two kept-alive connections take both places.
  httplib::Client a("127.0.0.1", port_), b("127.0.0.1", port_);
  a.set_keep_alive(true);
  b.set_keep_alive(true);
  ASSERT_EQ(a.Post("/mcp", Good(), ModernBody("tools/list"), "application/json")->status, 200);
  ASSERT_EQ(b.Post("/mcp", Good(), ModernBody("tools/list"), "application/json")->status, 200);
  // A connection that sends nothing holds no one else up.
  RawConnection silent(port_);
  ASSERT_TRUE(silent.Connected());
  const auto start = std::chrono::steady_clock::now();
  auto busy = Post(Good(), ModernBody("tools/list"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // it waited 10 s for the silent one
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.count("Retry-After"), 1u);
  // Once a kept connection goes, a new one is served.
  a.stop();
  ASSERT_TRUE(WaitFor([&] { return Post(Good(), ModernBody("tools/list")).status == 200; }));
}

}  // namespace
}  // namespace korvi::mcp
