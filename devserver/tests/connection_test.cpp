// Many and slow connections: idle and trickling clients, heads that take too
// long or hold too many lines, the cap per client address, and live-reload
// streams, none of which may stop the server answering everyone else.
#include <poll.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"

namespace korvi::dev::testing {
namespace {

using std::chrono::milliseconds;

// What arrives on `fd` until it holds `want`, the peer closes, or `timeout`
// passes.
std::string ReadUntil(int fd, std::string_view want, milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (out.find(want) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server ends the connection on `fd`, with nothing more sent,
// within `timeout`.
bool EndsWithin(int fd, milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &c, 1) == 0;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();
}

class DevConnections : public Harness {
 protected:
  void Configure(ServerOptions& o) override {
    o.publicSite = true;
    o.http.request = milliseconds(300);
  }
  // The API still answers: a signed-in call, the way a client makes it.
  void ExpectApiAnswers() {
    auto c = NewClient();
    c->set_read_timeout(3, 0);
    auto r = c->Get("/api/config", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  std::string token;
};

TEST_F(DevConnections, IdleAndTricklingClientsDoNotStopTheApi) {
  token = AcmeToken();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(SendRaw(port, ""));
  for (int i = 0; i < 100; ++i) fds.push_back(SendRaw(port, "GET /api/config HTTP/1.1\r\nX"));
  for (int fd : fds) ASSERT_GE(fd, 0);
  ExpectApiAnswers();
  // A request that has not arrived within its time gets 408 and the
  // connection ends.
  std::string late = AnswerRaw(fds.back());
  fds.pop_back();
  EXPECT_TRUE(late.starts_with("HTTP/1.1 408 ")) << late;
  EXPECT_NE(late.find(R"({"code":408,"message":"the request did not arrive within 300 ms"})"),
            std::string::npos)
      << late;
  CloseAll(fds);
}

TEST_F(DevConnections, HeadsHoldAtMostOneHundredHeaderLines) {
  token = AcmeToken();
  auto request = [&](int headers) {
    std::string r =
        "GET /api/config HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
        "Authorization: Bearer " +
        token + "\r\n";
    for (int i = 3; i < headers; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
    return AnswerRaw(SendRaw(port, r + "\r\n"));
  };
  EXPECT_TRUE(request(100).starts_with("HTTP/1.1 200 "));
  std::string refused = request(101);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 431 ")) << refused;
  EXPECT_NE(refused.find(R"({"code":431,"message":"request head too large: more than 100 )"
                         R"(header lines, or more than 16384 bytes"})"),
            std::string::npos)
      << refused;
  // A flood is cut off: the 431, or a reset when it arrives while the
  // client is still sending.
  std::string flood = request(100000);
  EXPECT_TRUE(flood.empty() || flood.starts_with("HTTP/1.1 431 ")) << flood.substr(0, 200);
}

TEST_F(DevConnections, LiveReloadStreamsAreCappedAndPagesAnswerBeside) {
  token = AcmeToken();
  auto push = NewClient()->Post(
      "/api/upload", {{"Authorization", "Bearer " + token}},
      httplib::MultipartFormDataItems{{"path", "/index.tpl", "", ""},
                                      {"file", "<p>home</p>", "f", "text/plain"}});
  ASSERT_TRUE(push);
  std::vector<int> streams;
  int open = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    int fd = SendRaw(port, "GET /site/acme/_events HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_GE(fd, 0);
    std::string head = ReadUntil(fd, "\r\n\r\n", milliseconds(5000));
    if (head.starts_with("HTTP/1.1 200 ")) {
      ++open;
    } else {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
      std::string body = head;
      if (body.find("by hand\n") == std::string::npos) {
        body += ReadUntil(fd, "by hand\n", milliseconds(5000));
      }
      EXPECT_NE(body.find("live reload is off for this page: 32 pages are listening already; "
                          "reload by hand"),
                std::string::npos)
          << body;
      ++refused;
    }
    streams.push_back(fd);
  }
  EXPECT_EQ(open, 32);
  EXPECT_EQ(refused, 8);
  ExpectApiAnswers();
  auto page = NewClient()->Get("/site/acme/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<p>home</p>"), std::string::npos);
  CloseAll(streams);
}

// A refused live-reload stream ends its connection, so that refused pages
// hold nothing: with 4 streams at most and 16 connections of an address,
// 30 attempts leave the API answering. (Connections wait a minute for their
// next request here: one kept open would still be held when the API is asked.)
class DevStreamRefusals : public Harness {
 protected:
  void Configure(ServerOptions& o) override {
    o.maxStreams = 4;
    o.http.perAddress = 16;
    o.http.idle = std::chrono::minutes(1);
  }
};

TEST_F(DevStreamRefusals, RefusedStreamsEndTheirConnectionsAndTheApiAnswersBeside) {
  const std::string token = AcmeToken();
  const std::string stream = "GET /site/acme/_events HTTP/1.1\r\nHost: t\r\n";
  // Sends `request` on a new connection; it and the reply up to `last`.
  auto refusal = [&](const std::string& request, std::string_view last) {
    int fd = SendRaw(port, request);
    std::string reply = ReadUntil(fd, last, milliseconds(5000));
    return std::pair{fd, reply};
  };
  std::vector<int> fds;
  int open = 0, refused = 0;
  for (int i = 0; i < 30; ++i) {
    auto [fd, head] = refusal(stream + "Authorization: Bearer " + token + "\r\n\r\n", "\r\n\r\n");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);  // the client never closes
    if (head.starts_with("HTTP/1.1 200 ")) {
      ++open;
      continue;
    }
    ++refused;
    std::string rest = ReadUntil(fd, "by hand\n", milliseconds(5000));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_NE((head + rest)
                  .find("live reload is off for this page: 4 pages are listening "
                        "already; reload by hand\n"),
              std::string::npos)
        << head + rest;
    ASSERT_TRUE(EndsWithin(fd, milliseconds(5000))) << "refused stream " << i << " is held";
  }
  EXPECT_EQ(open, 4);
  EXPECT_EQ(refused, 26);
  // A stream refused for want of a sign-in ends its connection too.
  auto [fd, unsigned_reply] = refusal(stream + "\r\n", "sign in first\n");
  EXPECT_TRUE(unsigned_reply.starts_with("HTTP/1.1 401 ")) << unsigned_reply;
  EXPECT_NE(unsigned_reply.find("Connection: close\r\n"), std::string::npos) << unsigned_reply;
  EXPECT_TRUE(EndsWithin(fd, milliseconds(5000)));
  auto r = NewClient()->Get("/api/config", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  CloseAll(fds);
}

class DevAddressCap : public Harness {
 protected:
  void Configure(ServerOptions& o) override { o.http.perAddress = 8; }
};

TEST_F(DevAddressCap, ConnectionsBeyondTheCapOfAnAddressAreRefusedAtOnce) {
  std::string token = AcmeToken();
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(SendRaw(port, ""));
  // The server counts a connection once a thread takes it up: one more
  // connection is refused as soon as the eight are counted.
  std::string refused;
  for (int i = 0; i < 50 && refused.empty(); ++i) {
    int fd = SendRaw(port, "");
    refused = ReadUntil(fd, "}", milliseconds(200));
    if (refused.empty())
      idle.push_back(fd);  // taken up before the eight were counted
    else
      ::close(fd);
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_NE(refused.find("{\"code\":503,\"message\":\"too many connections from 127.0.0.1 (8 "
                         "at most)\"}"),
            std::string::npos)
      << refused;
  CloseAll(idle);
  // Closed connections leave the count as soon as the server sees them go.
  int status = 0;
  for (int i = 0; i < 250 && status != 200; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    auto r = NewClient()->Get("/api/config", {{"Authorization", "Bearer " + token}});
    status = r ? r->status : 0;
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace korvi::dev::testing
