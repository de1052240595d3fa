// Limits of the MCP library under hostile or blocking load: a bounded worker
// pool whose failure to start a thread is an error and never an abort, a
// bounded queue that stops the reading while it is full, ping and
// cancellation answered while every worker blocks, the requests already read
// run at the end of input with a bounded grace period for a stuck one,
// workers with stack enough for the deepest message, running out of memory
// in a tool, bounded error texts, and ids echoed as
// sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "json/json.h"
#include "mcp/pool.h"
#include "mcp/server.h"
#include "mcp/validate.h"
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

// What a worker may do with the deepest message the reader takes (10,000
// levels): copy its arguments, check them against a schema, write them out.
bool DeepestMessageWork() {
  constexpr int kDepth = 10000;
  const std::string nested = std::string(kDepth - 4, '[') + std::string(kDepth - 4, ']');
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t",)"
                           R"("arguments":{"a":)" +
                           nested + "}}}";
  auto msg = json::ParseMessage(line);
  if (!msg) return false;
  const json::Value args = (*msg)["params"]["arguments"];
  const auto schema = json::Ordered::parse(
      R"({"type":"object","properties":{"a":{"type":"array","items":{}}},"additionalProperties":false})");
  if (!Validate(schema, args)) return false;
  return json::Write(args) == R"({"a":)" + nested + "}";
}

TEST(McpPool, WorkersHaveStackForTheDeepestMessage) {
  // The pool's workers get their stack size from the pool, not from the
  // system (secondary threads get 512 KiB on macOS).
  std::atomic<bool> ok{false};
  {
    Pool pool(1);
    ASSERT_TRUE(pool.Submit([&] { ok = DeepestMessageWork(); }));
    ASSERT_TRUE(pool.Wait(60s));
  }
  EXPECT_TRUE(ok);
}

TEST(McpPool, AThreadThatCannotStartIsAnErrorNotAnAbort) {
  std::atomic<int> starts{0};
  Pool::Starter failing = [&](std::function<void()> body) -> Result<platform::Thread> {
    if (++starts > 1) return Fail("Resource temporarily unavailable");
    platform::Thread t;
    if (t.Start(std::move(body)) != 0) return Fail("cannot start");
    return t;
  };
  {
    Pool none(4, [](std::function<void()>) -> Result<platform::Thread> {
      return Fail("Resource temporarily unavailable");
    });
    auto r = none.Submit([] {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().why, Pool::Refusal::Why::kNoWorker);
    EXPECT_EQ(r.error().detail, "cannot start a worker thread: Resource temporarily unavailable");
  }
  // With one worker running, the tasks that could not get a thread of their
  // own wait for it.
  std::atomic<int> done{0};
  Pool pool(4, failing);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_TRUE(pool.Wait(20s));
  EXPECT_EQ(done.load(), 5);
}

TEST(McpPool, AFullQueueRefusesOrWaitsAndAnEmptyOneTakesAnySize) {
  // One worker held busy; the queue takes 2 tasks and 100 bytes.
  struct {
    std::vector<std::size_t> queued;
    std::size_t next;
    bool taken;
  } cases[] = {
      {{}, 1000, true},      // an empty queue takes a task of any size
      {{10}, 90, true},      // up to the byte limit
      {{10}, 91, false},     // beyond it
      {{10, 10}, 1, false},  // beyond the task limit
  };
  for (const auto& c : cases) {
    std::atomic<bool> started{false}, release{false};
    Pool pool(1);
    pool.SetQueueLimit(2, 100);
    ASSERT_TRUE(pool.Submit([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
    }));
    while (!started) std::this_thread::sleep_for(1ms);
    for (std::size_t bytes : c.queued) {
      ASSERT_TRUE(pool.Submit([] {}, bytes, Pool::WhenFull::kRefuse));
    }
    auto r = pool.Submit([] {}, c.next, Pool::WhenFull::kRefuse);
    EXPECT_EQ(r.has_value(), c.taken) << c.queued.size() << " queued, then " << c.next;
    if (!r) {
      EXPECT_EQ(r.error().why, Pool::Refusal::Why::kQueueFull);
    }
    // Waiting for room instead: the task is queued once the worker has
    // taken the one before it.
    std::atomic<bool> queued{false};
    std::thread waiter([&] {
      EXPECT_TRUE(pool.Submit([] {}, c.next, Pool::WhenFull::kWait));
      queued = true;
    });
    std::this_thread::sleep_for(20ms);
    if (!c.taken) {
      EXPECT_FALSE(queued.load());
    }
    release = true;
    waiter.join();
    EXPECT_TRUE(pool.Wait(20s));
  }
}

struct Empty {};

std::atomic<bool> gRelease{false};
std::atomic<int> gBlocked{0};

// A server served on a thread over pipes, with the tools "block" (ignores
// cancellation until released), "big" (a text of 16 KiB), "slow" (takes 20
// ms) and "oom" (runs out of memory).
class Served {
 public:
  explicit Served(std::chrono::milliseconds grace = 10s, ServeLimits limits = {}) {
    srv_.AddTool<Empty>({"block", "", ""}, Record<Empty>(),
                        [](const CallContext&, const Empty&) -> Result<ToolResult> {
                          ++gBlocked;
                          while (!gRelease) std::this_thread::sleep_for(1ms);
                          --gBlocked;
                          return TextResult("released");
                        });
    srv_.AddTool<Empty>({"big", "", ""}, Record<Empty>(),
                        [](const CallContext&, const Empty&) -> Result<ToolResult> {
                          return TextResult(std::string(16 << 10, 'b'));
                        });
    srv_.AddTool<Empty>({"slow", "", ""}, Record<Empty>(),
                        [](const CallContext&, const Empty&) -> Result<ToolResult> {
                          std::this_thread::sleep_for(20ms);
                          return TextResult("slow");
                        });
    srv_.AddTool<Empty>(
        {"oom", "", ""}, Record<Empty>(),
        [](const CallContext&, const Empty&) -> Result<ToolResult> { throw std::bad_alloc(); });
    srv_.SetEndGrace(grace);
    srv_.SetLimits(limits);
    session_ = std::make_unique<testing::Session>(srv_);
  }
  void Send(const std::string& line) { session_->SendLine(line); }
  // Ends this connection (after its input is closed) and serves a new one.
  void Reconnect() {
    session_->Join();
    session_ = std::make_unique<testing::Session>(srv_);
  }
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
  McpServer srv_{{"t", "t", "1"}, ""};
  std::unique_ptr<testing::Session> session_;  // after the server it serves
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

TEST(McpLimits, ANewConnectionStartsAfreshOnWorkersAWedgedOneLeftBehind) {
  // One server serves connection after connection on the same workers. A
  // call that the first left blocked must not hold up the next, and the
  // next starts before initialize.
  gRelease = false;
  ServeLimits limits;
  limits.localWorkers = 1;
  Served s(200ms, limits);
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"block"}})");
  while (gBlocked == 0) std::this_thread::sleep_for(1ms);
  s.CloseInput();
  EXPECT_EQ(s.Next(), "<end>");
  s.Reconnect();
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})");
  EXPECT_NE(s.Next().find("before initialize"), std::string::npos);
  s.Initialize();
  for (int i = 3; i <= 5; ++i) {
    s.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
           R"(,"method":"tools/call","params":{"name":"slow"}})");
  }
  for (int i = 3; i <= 5; ++i) {
    const std::string r = s.Next();
    EXPECT_NE(r.find(R"("text":"slow")"), std::string::npos) << r;
  }
  s.CloseInput();
  EXPECT_EQ(s.Next(), "<end>");
  WaitReleased();
}

// The id of a reply line (-1 when it has none).
int IdOf(const std::string& line) {
  auto v = json::Value::parse(line, nullptr, false);
  return v.is_object() && v.contains("id") && v["id"].is_number_integer() ? v["id"].get<int>() : -1;
}

TEST(McpLimits, AClientThatNeverReadsStopsTheReadingNotTheMemory) {
  gRelease = true;
  // One worker, whose replies fill the output pipe; the queue takes four
  // requests or 64 KiB.
  Served s(10s, {.localWorkers = 1, .queued = 4, .queuedBytes = 64 << 10});
  s.Initialize();
  constexpr int kCalls = 1024;
  const std::string pad(16 << 10, 'p');  // 16 MiB of calls in all
  std::atomic<std::size_t> written{0};
  std::atomic<bool> allSent{false};
  std::thread client([&] {
    for (int i = 1; i <= kCalls; ++i) {
      const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                               R"(,"method":"tools/call","params":{"name":"big","pad":")" + pad +
                               R"("}})";
      s.Send(line);  // waits while the server does not read
      written += line.size() + 1;
    }
    allSent = true;
  });
  // Until the client's writing stalls for a second (or everything is sent).
  std::size_t last = 0;
  auto since = std::chrono::steady_clock::now();
  while (!allSent && std::chrono::steady_clock::now() - since < 1s) {
    std::this_thread::sleep_for(20ms);
    if (written != last) {
      last = written;
      since = std::chrono::steady_clock::now();
    }
  }
  // What the server took: the input pipe (1 MiB), its line buffer (1 MiB),
  // the queue and the request on the worker; never all of it.
  EXPECT_FALSE(allSent.load());
  EXPECT_LT(written.load(), std::size_t{6} << 20);
  // Once the client reads, every call is answered, once.
  std::set<int> ids;
  for (int i = 1; i <= kCalls; ++i) {
    const std::string line = s.Next();
    if (line.find(std::string(16 << 10, 'b')) == std::string::npos) {
      ADD_FAILURE() << line.substr(0, 200);
      break;
    }
    ids.insert(IdOf(line));
  }
  client.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kCalls);
}

TEST(McpLimits, EndOfInputRunsTheRequestsAlreadyReadWhileTheyProgress) {
  gRelease = true;
  // 80 calls of 20 ms each on one worker take longer than the grace
  // period; none of them is dropped, since each finishes well within it.
  Served s(1s, {.localWorkers = 1});
  s.Initialize();
  constexpr int kCalls = 80;
  for (int i = 1; i <= kCalls; ++i) {
    s.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
           R"(,"method":"tools/call","params":{"name":"slow"}})");
  }
  s.CloseInput();
  for (int i = 1; i <= kCalls; ++i) {
    const std::string line = s.Next();
    ASSERT_EQ(IdOf(line), i) << line;
    EXPECT_NE(line.find(R"("text":"slow")"), std::string::npos) << line;
  }
  EXPECT_EQ(s.Next(), "<end>");
  s.Join();
  EXPECT_TRUE(s.Ended());
}

TEST(McpLimits, RunningOutOfMemoryInAToolIsAnErrorResultNotAnEnd) {
  gRelease = true;
  Served s;
  s.Initialize();
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"oom"}})");
  EXPECT_EQ(s.Next(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text",)"
                      R"("text":"out of memory: the request was abandoned"}],"isError":true}})");
  s.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})");
  EXPECT_NE(s.Next().find(R"("text":"slow")"), std::string::npos);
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
  // 100,000 unknown arguments: their list is quoted as other long inputs.
  std::string args, list = "[";
  for (int i = 0; i < 100000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%06d", i);
    args += std::string(i ? "," : "") + "\"" + name + "\":1";
    if (i < 26) list += std::string(i ? "," : "") + "\"" + name + "\"";
  }
  s.Send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"block","arguments":{)" +
         args + "}}}");
  auto reply = json::Value::parse(s.Next());
  EXPECT_TRUE(testing::IsError(reply));
  EXPECT_EQ(testing::ResultText(reply),
            "validating \"arguments\": validating root: unexpected additional properties " +
                list.substr(0, 256) + "\xE2\x80\xA6");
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
      // Before "initialize" the newest revision is in force: an error with
      // no id to echo leaves the member out.
      {"1.5", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request: bad id"}})"},
      {"1e2", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request: bad id"}})"},
      {"null", R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request: bad id"}})"},
  };
  for (const auto& c : cases) {
    s.Send(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"method":"ping"})");
    EXPECT_EQ(s.Next(), c.reply) << c.id;
  }
}

}  // namespace
}  // namespace korvi::mcp
