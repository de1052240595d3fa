// The HTTP transport against hostile and careless clients, through raw
// sockets where a client library would mend the bytes: pipelined requests,
// idle and slow connections by the hundred, bodies past the limit in
// chunks, clients that never read their replies, ambiguous framing,
// refused streams, and the limits at their default sizes.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <memory>
#include <sstream>

#include "mcp_http_fixture.h"

namespace korvi::mcp {
namespace {

using namespace httptest;

// A modern tools/call of `tool` with the id `id`.
std::string CallBody(int id, const std::string& tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":{},)" +
         kModernMeta + "}}";
}

// A whole request as bytes: `head` (the request line and the headers beyond
// the usual ones, each ending in CRLF) then the body with its length.
std::string Raw(const std::string& body, const std::string& extra = "",
                const std::string& method = "tools/call", const std::string& name = "count") {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                  std::string(kToken) +
                  "\r\nAccept: application/json, text/event-stream\r\n"
                  "Content-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                  "Mcp-Method: " +
                  method + "\r\n";
  if (method == "tools/call") r += "Mcp-Name: " + name + "\r\n";
  r += extra;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

// The statuses of the replies in `got`, in order.
std::vector<std::string> Statuses(const std::string& got) {
  std::vector<std::string> out;
  for (auto at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1)) {
    out.push_back(got.substr(at + 9, 3));
  }
  return out;
}

TEST_F(HttpTest, PipelinedRequestsInOneSegmentAreEachServedInOrder) {
  // Modern: three calls back to back in one send.
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(
        c.Send(Raw(CallBody(1, "count")) + Raw(CallBody(2, "count")) + Raw(CallBody(3, "count"))));
    bool closed = false;
    std::string got = c.ReceiveUntil(R"("id":3,)");
    got += c.Receive(100ms, closed);  // and nothing more
    EXPECT_EQ(Statuses(got), (std::vector<std::string>{"200", "200", "200"})) << got;
    const auto one = got.find(R"("id":1,)"), two = got.find(R"("id":2,)"),
               three = got.find(R"("id":3,)");
    ASSERT_NE(three, std::string::npos) << got;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_FALSE(closed);
  }
  EXPECT_EQ(counted_, 3);
  // Legacy: five calls of one session in one send.
  const std::string sid = Initialize();
  std::string five;
  for (int i = 1; i <= 5; ++i) {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"tools/call","params":{"name":"count","arguments":{}}})";
    five += "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
            std::string(kToken) +
            "\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
            "application/json\r\nMcp-Session-Id: " +
            sid + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(five));
  const std::string got = c.ReceiveUntil(R"("id":5,)");
  EXPECT_EQ(Count(got, "HTTP/1.1 200 "), 5u) << got;
  EXPECT_EQ(counted_, 8);
}

TEST_F(HttpTest, HundredsOfIdleAndSlowConnectionsHoldNoOneUp) {
  // More than the connection threads of old, some silent, some sending
  // half a head and then nothing.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 600; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->Connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
  }
  // A raw request (a client library's select cannot take descriptors this
  // high) is served.
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(Raw(ModernBody("tools/list"), "", "tools/list")));
  const std::string got = c.ReceiveUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  // They are held, not refused or dropped.
  bool closed = false;
  EXPECT_EQ(held.front()->Receive(10ms, closed), "");
  EXPECT_FALSE(closed);
}

TEST_F(HttpTest, AChunkedBodyPastTheLimitGets413) {
  // The body limit is 4096 bytes; this one comes in 1 KiB chunks.
  std::string body = ModernBody("tools/list");
  body.resize(8192, ' ');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 1024) {
    chunked += "400\r\n" + body.substr(at, 1024) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  RawConnection c(port_);
  ASSERT_TRUE(c.Send(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
      "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
      "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/list\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunked));
  bool closed = false;
  const std::string got = c.Receive(2s, closed);
  EXPECT_EQ(Statuses(got), std::vector<std::string>{"413"}) << got;
  EXPECT_TRUE(closed);
}

TEST_F(HttpTest, AmbiguousFramingGets400AndEndsTheConnection) {
  const std::string body = CallBody(1, "count");
  const std::string n = std::to_string(body.size());
  std::string chunkedBad = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           std::string(kToken) +
                           "\r\nAccept: application/json, text/event-stream\r\n"
                           "Content-Type: application/json\r\nMCP-Protocol-Version: 2026-07-28\r\n"
                           "Mcp-Method: tools/call\r\nMcp-Name: count\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  std::ostringstream size;
  size << std::hex << body.size();
  chunkedBad += size.str() + "\r\n" + body + "XX0\r\n\r\n";
  auto withHeaders = [&](const std::string& headers) {
    return "POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken) +
           "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n"
           "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: count\r\n" +
           headers + "\r\n" + body;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"two differing lengths",
       withHeaders(host + "Content-Length: " + n + "\r\nContent-Length: 5\r\n")},
      {"a folded header line",
       withHeaders(host + "X-Note: a\r\n folded\r\nContent-Length: " + n + "\r\n")},
      {"a space before the colon", withHeaders(host + "Content-Length : " + n + "\r\n")},
      {"a signed length", withHeaders(host + "Content-Length: +" + n + "\r\n")},
      {"bytes other than CRLF after a chunk", chunkedBad},
      {"an unknown coding beside a length",
       withHeaders(host + "Transfer-Encoding: xchunked\r\nContent-Length: " + n + "\r\n")},
      {"an unknown coding before chunked",
       withHeaders(host + "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n"},
      {"chunked beside a length",
       withHeaders(host + "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n")},
      {"two Host headers",
       withHeaders(host + "Host: evil.example\r\nContent-Length: " + n + "\r\n")},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    RawConnection c(port_);
    ASSERT_TRUE(c.Connected());
    (void)c.Send(request);
    bool closed = false;
    const std::string got = c.Receive(2s, closed);
    EXPECT_EQ(Statuses(got), std::vector<std::string>{"400"}) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(counted_, 0);
}

TEST_F(HttpTest, TheBearerSchemeIsCaseInsensitive) {
  for (const std::string scheme : {"bearer ", "BEARER ", "Bearer  "}) {
    httplib::Headers h = Good();
    h.erase("Authorization");
    h.emplace("Authorization", scheme + kToken);
    EXPECT_EQ(Post(h, ModernBody("tools/list")).status, 200) << scheme;
  }
}

TEST_F(HttpTest, AConnectionWhoseStreamEndedCarriesTheNextRequest) {
  const std::string sid = Initialize();
  const std::string session = "Host: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kToken) +
                              "\r\nMcp-Session-Id: " + sid + "\r\n";
  RawConnection c(port_);
  ASSERT_TRUE(c.Send("GET /mcp HTTP/1.1\r\nAccept: text/event-stream\r\n" + session + "\r\n"));
  ASSERT_TRUE(c.ReceiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
  // The session ends, and its stream with it.
  RawConnection d(port_);
  ASSERT_TRUE(d.Send("DELETE /mcp HTTP/1.1\r\n" + session + "\r\n"));
  EXPECT_TRUE(d.ReceiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_NE(c.ReceiveUntil("0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  // The same connection goes on.
  ASSERT_TRUE(c.Send(Raw(CallBody(4, "count"))));
  EXPECT_TRUE(c.ReceiveUntil(R"("id":4,)").starts_with("HTTP/1.1 200"));
}

// A server whose quiet streams tick once a minute, so that only the
// stream's own end can free its place in time.
class HttpSlowTickTest : public HttpTest {
 protected:
  void Adjust(HttpOptions& o) override { o.keepAlive = 60s; }
};

TEST_F(HttpSlowTickTest, ARefusedStreamEndsItsConnectionAndAClosedOneFreesItsPlace) {
  const std::string listen =
      ModernBody("subscriptions/listen", R"("notifications":{"toolsListChanged":true})");
  auto open = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(open->Send(Raw(listen, "", "subscriptions/listen")));
  bool closed = false;
  ASSERT_TRUE(open->ReceiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200"));
  // The one place is taken: a second stream is refused, its connection
  // ends, and the request behind it is never read.
  {
    RawConnection c(port_);
    ASSERT_TRUE(c.Send(Raw(listen, "", "subscriptions/listen") + Raw(CallBody(2, "count"))));
    const std::string got = c.Receive(2s, closed);
    EXPECT_EQ(Statuses(got), std::vector<std::string>{"503"}) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(closed);
    EXPECT_EQ(counted_, 0);
  }
  // The stream's client leaves: its place is free at once.
  open.reset();
  EXPECT_TRUE(WaitFor([&] {
    RawConnection c(port_);
    return c.Send(Raw(listen, "", "subscriptions/listen")) &&
           c.ReceiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200");
  }));
}

// A server that lets clients leave 1 MiB of replies unread.
class HttpUnreadTest : public HttpTest {
 protected:
  void Adjust(HttpOptions& o) override { o.unreadBytes = 1 << 20; }
};

TEST_F(HttpUnreadTest, RepliesNobodyReadsAreBoundedAndRefusedPast) {
  // A client asks for 32 MiB and never reads it.
  auto reader = std::make_unique<RawConnection>(port_);
  ASSERT_TRUE(reader->Send(Raw(CallBody(1, "big"), "", "tools/call", "big")));
  // Others are refused while those bytes wait, and their connections end.
  ASSERT_TRUE(WaitFor([&] {
    auto r = Post(Good(), ModernBody("tools/list"));
    return r.status == 503 && r.body.find("unread") != std::string::npos;
  }));
  // Once it goes, its bytes go with it.
  reader.reset();
  EXPECT_TRUE(WaitFor([&] { return Post(Good(), ModernBody("tools/list")).status == 200; }));
}

// A server at the default limits of streams and connections.
class HttpScaleTest : public HttpTest {
 protected:
  void Adjust(HttpOptions& o) override {
    HttpOptions d;
    o.streams = d.streams;
    o.inFlight = d.inFlight;
  }
};

TEST_F(HttpScaleTest, ManyStreamsSessionsAndIdleConnectionsAtOnce) {
  // 200 legacy sessions and 64 listen streams.
  std::vector<std::string> sessions;
  for (int i = 0; i < 200; ++i) sessions.push_back(Initialize());
  const std::string listen =
      ModernBody("subscriptions/listen", R"("notifications":{"toolsListChanged":true})");
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(streams.back()->Send(Raw(listen, "", "subscriptions/listen")));
    ASSERT_TRUE(streams.back()->ReceiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200")) << i;
  }
  // Then as many idle connections as the descriptors allow (two per
  // connection in this process), up to 10,000.
#ifdef _WIN32
  std::size_t idle = 1000;  // under wine every socket is a descriptor of the host as well
#else
  std::size_t idle = 10000;
  rlimit fds{};
  getrlimit(RLIMIT_NOFILE, &fds);
  fds.rlim_cur = fds.rlim_max;
  setrlimit(RLIMIT_NOFILE, &fds);
  if (fds.rlim_cur != RLIM_INFINITY) {
    idle = std::min<std::size_t>(idle, (static_cast<std::size_t>(fds.rlim_cur) - 1000) / 2);
  }
#endif
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < idle; ++i) {
    held.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(held.back()->Connected()) << i;
  }
  // Raw requests now (a client library's select cannot take descriptors
  // this high): a 65th stream is refused, other requests are served, and
  // every session is still there.
  auto status = [&](const std::string& request) {
    RawConnection c(port_);
    return c.Send(request) ? c.ReceiveUntil("\r\n\r\n").substr(0, 12) : std::string();
  };
  EXPECT_EQ(status(Raw(listen, "", "subscriptions/listen")), "HTTP/1.1 503");
  EXPECT_EQ(status(Raw(ModernBody("tools/list"), "", "tools/list")), "HTTP/1.1 200");
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
  for (const std::string& sid : sessions) {
    ASSERT_EQ(
        status("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               std::string(kToken) +
               "\r\nAccept: application/json, text/event-stream\r\nContent-Type: "
               "application/json\r\nMcp-Session-Id: " +
               sid + "\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list),
        "HTTP/1.1 200");
  }
}

}  // namespace
}  // namespace korvi::mcp
