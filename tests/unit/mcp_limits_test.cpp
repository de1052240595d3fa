// Limits of the MCP library under hostile or blocking load: a bounded worker
// pool whose failure to start a thread is an error and never an abort, ping
// and cancellation answered while every worker blocks, a bounded grace period
// at the end of input, bounded error texts, and ids echoed as sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "mcp/pool.h"
#include "mcp/server.h"
#include "unit/harness.h"

namespace korvi::mcp {
namespace {

using namespace std::chrono_literals;

TEST(McpPool, RunsAtMostItsLimitAtOnceAndQueuesTheRest) {
  std::atomic<int> running{0}, most{0}, done{0};
  std::atomic<bool> release{false};
  {
    Pool pool(3);
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        while (!release) std::this_thread::sleep_for(1ms);
        --running;
        ++done;
      }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(running.load(), 3);
    EXPECT_FALSE(pool.Wait(10ms));
    release = true;
    EXPECT_TRUE(pool.Wait(20s));
  }
  EXPECT_EQ(done.load(), 12);
  EXPECT_EQ(most.load(), 3);
}

TEST(McpPool, AThreadThatCannotStartIsAnErrorNotAnAbort) {
  std::atomic<int> starts{0};
  Pool::Starter failing = [&](std::function<void()> body) -> std::thread {
    if (++starts > 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  {
    Pool none(4, [](std::function<void()>) -> std::thread {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    auto r = none.Submit([] {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.rfind("cannot start a worker thread: ", 0), 0u)
        << r.error().message;
  }
  // With one worker running, the tasks that could not get a thread of their
  // own wait for it.
  std::atomic<int> done{0};
  Pool pool(4, failing);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(pool.Wait(20s));
  EXPECT_EQ(done.load(), 5);
}

struct Empty {};

std::atomic<bool> gRelease{false};
std::atomic<int> gBlocked{0};

// A server whose "block" tool ignores cancellation until released, served
// on a thread over pipes.
class Served {
 public:
  explicit Served(std::chrono::milliseconds grace = 10s) {
    srv_.AddTool<Empty>({"block", "", ""}, Record<Empty>(),
                        [](const CallContext&, const Empty&) -> Result<ToolResult> {
                          ++gBlocked;
                          while (!gRelease) std::this_thread::sleep_for(1ms);
                          --gBlocked;
                          return Text("released");
                        });
    srv_.SetEndGrace(grace);
    session_.emplace(srv_);
  }
  void Send(const std::string& line) { session_->SendLine(line); }
  void CloseInput() { session_->CloseInput(); }
  void Join() { session_->Join(); }
  bool Ended() const { return session_->Ended(); }
  // The next reply line; "<end>" or "<timeout>".
  std::string Next(std::chrono::milliseconds wait = 20s) { return session_->NextLine(wait); }
  void Initialize() {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    ASSERT_NE(Next().find("\"protocolVersion\""), std::string::npos);
  }

 private:
  Server srv_{{"t", "t", "1"}, ""};
  std::optional<testing::Session> session_;  // after the server it serves
};

void WaitReleased() {
  gRelease = true;
  while (gBlocked > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // the workers leave the handler
}

TEST(McpLimits, PingAndCancellationAnswerWhileEveryWorkerBlocks) {
  gRelease = false;
  Served s;
  s.Initialize();
  const int calls = static_cast<int>(Pool::DefaultLimit()) + 8;
  for (int i = 1; i <= calls; ++i) {
    s.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
           R"(,"method":"tools/call","params":{"name":"block"}})");
  }
  while (gBlocked < static_cast<int>(Pool::DefaultLimit())) std::this_thread::sleep_for(1ms);
  s.Send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  // A cancelled call gets no reply, the others do once released.
  s.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  // Lines are read in order and a ping is answered by the reader itself: once
  // its reply is here, the cancellation has been taken.
  s.Send(R"({"jsonrpc":"2.0","id":"q","method":"ping"})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":"q","result":{}})");
  gRelease = true;
  int replies = 0;
  for (int i = 2; i <= calls; ++i) {
    const std::string r = s.Next();
    ASSERT_NE(r.find("released"), std::string::npos) << r;
    EXPECT_EQ(r.find(R"("id":1,)"), std::string::npos) << r;
    ++replies;
  }
  EXPECT_EQ(replies, calls - 1);
  WaitReleased();
}

TEST(McpLimits, EndOfInputWaitsForABlockedCallOnlyTheGracePeriod) {
  gRelease = false;
  Served s(300ms);
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  while (gBlocked == 0) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  s.CloseInput();
  EXPECT_EQ(s.Next(), "<end>");  // the blocked call's reply is dropped
  s.Join();
  EXPECT_TRUE(s.Ended());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  WaitReleased();
}

TEST(McpLimits, ErrorTextsOfLongInputsAreBounded) {
  gRelease = true;
  Served s;
  const std::string longName(256 * 1024, 'n');
  // Before initialize, the method name is quoted.
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":")" + longName + R"("})");
  std::string r = s.Next();
  EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"method \")" +
                   std::string(256, 'n') + "\xE2\x80\xA6" +
                   R"(\" is invalid before initialize"}})");
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + longName +
         R"("}})");
  r = s.Next();
  EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"unknown tool \")" +
                   std::string(256, 'n') + "\xE2\x80\xA6" + R"(\""}})");
  s.Send(R"({"jsonrpc":"2.0","id":3,"method":")" + longName + R"("})");
  r = s.Next();
  EXPECT_EQ(r, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: )" +
                   std::string(256, 'n') + "\xE2\x80\xA6" + R"("}})");
  // A name of 4,096 bytes is quoted in full.
  const std::string name4k(4096, 'k');
  s.Send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":")" + name4k + R"("}})");
  r = s.Next();
  EXPECT_NE(r.find("unknown tool \\\"" + name4k + "\\\""), std::string::npos);
  // A 63 MiB line that ends in a control byte inside a string.
  std::thread feeder([&] {
    s.Send("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"ping\",\"x\":\"" +
           std::string(63u << 20, 'x') + "\x01\"}");
  });
  r = s.Next(120s);  // the full reader goes through all of it
  feeder.join();
  EXPECT_LT(r.size(), 4096u) << r.substr(0, 200);
  EXPECT_NE(r.find(R"("code":-32700)"), std::string::npos) << r.substr(0, 200);
  s.Send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":6,"result":{}})");
}

TEST(McpLimits, IdsAreEchoedAsSentAndOnlyStringsAndIntegersCount) {
  gRelease = true;
  Served s;
  struct {
    std::string id;
    std::string reply;
  } cases[] = {
      {"18446744073709551616", R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {"-18446744073709551617", R"({"jsonrpc":"2.0","id":-18446744073709551617,"result":{}})"},
      {"18446744073709551615", R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {"\"\\u0041\"", R"({"jsonrpc":"2.0","id":"A","result":{}})"},
      {"1.5",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: bad id"}})"},
      {"1e2",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: bad id"}})"},
      {"null",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: bad id"}})"},
  };
  for (const auto& c : cases) {
    s.Send(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
    EXPECT_EQ(s.Next(), c.reply) << c.id;
  }
}

}  // namespace
}  // namespace korvi::mcp
