// Hostile requests: integers that do not fit the columns, body lengths that
// are no number of bytes, deeply nested render data and renders that would
// run for minutes.

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "harness.h"

namespace korvi::dev::testing {
namespace {

class DevHostile : public Harness {};

TEST_F(DevHostile, IntegersBeyondSixtyFourBitsAreRefused) {
  const std::string token = AcmeToken();
  const std::string id = CreateContent(token, json{{"title", "kept"}, {"sort", 3}});
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"title":"x","sort":9223372036854775808})", "sort is out of range"},
      {R"({"title":"x","sort":18446744073709551615})", "sort is out of range"},
      {R"({"title":"x","published_at":9223372036854775808})", "published_at is out of range"},
  };
  for (const auto& c : cases) {
    for (const auto& [method, path] : {std::pair{"POST", std::string("/api/tenant/v1/contents")},
                                       std::pair{"PUT", "/api/tenant/v1/contents/" + id}}) {
      Reply r = Call(method, path, token, c.body);
      EXPECT_EQ(r.status, 400) << method << " " << c.body;
      EXPECT_EQ(r.body, (json{{"code", 400}, {"message", c.message}})) << method << " " << c.body;
    }
  }
  // The edges that fit are stored as sent.
  const std::string max = CreateContent(
      token, json::parse(R"({"title":"m","sort":9223372036854775807,"published_at":0})"));
  json kept = Call("GET", "/api/tenant/v1/contents/" + max, token).body["data"];
  EXPECT_EQ(kept["sort"], 9223372036854775807LL);
  json first = Call("GET", "/api/tenant/v1/contents/" + id, token).body["data"];
  EXPECT_EQ(first["title"], "kept");
  EXPECT_EQ(first["sort"], 3);
}

TEST_F(DevHostile, ContentLengthThatIsNoNumberOfBytesIsABadRequest) {
  // The server answers once it gives up waiting for the body, so every
  // request is sent first and the answers are collected after.
  const std::string lengths[] = {"-1", "-9223372036854775808", " -5", "99999999999"};
  std::vector<int> fds;
  for (const std::string& length : lengths)
    fds.push_back(SendRaw(port,
                          "POST /api/login HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                          "Content-Length: " +
                              length + "\r\n\r\n{}"));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const std::string reply = AnswerRaw(fds[i]);
    if (lengths[i] == "99999999999") {  // too large is still too large
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
      continue;
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << lengths[i] << ": " << reply;
    EXPECT_NE(reply.find(R"({"code":400,"message":"invalid Content-Length"})"), std::string::npos)
        << reply;
  }
}

TEST_F(DevHostile, RenderDataNestedDeeperThanFourHundredLevelsIsRefused) {
  const std::string token = AcmeToken();
  auto body = [](int levels) {
    return R"({"source":"{{#a}}","data":{"a":)" + std::string(levels, '[') + "7" +
           std::string(levels, ']') + "}}";
  };
  for (int levels : {400, 100000}) {
    Reply r = Call("POST", "/api/render", token, body(levels));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, (json{{"code", 400}, {"message", "data nests deeper than 400 levels"}}));
  }
  Reply ok = Call("POST", "/api/render", token, body(399));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["html"], std::string(399, '[') + "7" + std::string(399, ']'));
  EXPECT_EQ(ok.body["error"], "");
}

// Without the work and time caps a render could run for hours; stopping the
// server (what SIGTERM does) stops it.
class DevEndlessRender : public Harness {
 protected:
  void Configure(ServerOptions& o) override {
    o.render_limits.max_steps = std::numeric_limits<int64_t>::max();
    o.render_limits.max_time = std::chrono::hours(1);
  }
};

TEST_F(DevEndlessRender, StoppingTheServerStopsARenderInProgress) {
  const std::string token = AcmeToken();
  Reply reply;
  std::thread client([&] {
    reply = Call("POST", "/api/render", token,
                 json{{"source",
                       "{{each split(repeat(\"a,\", 50000), \",\") as x}}"
                       "{{each split(repeat(\"a,\", 50000), \",\") as y}}{{/each}}{{/each}}"}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server->Stop();
  client.join();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["error"], "line 1: render stopped: the server is stopping");
}

}  // namespace
}  // namespace korvi::dev::testing
