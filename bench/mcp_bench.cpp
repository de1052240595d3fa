// Module timings of the MCP library in process: a small tools/call and a
// ping through a served mcp::McpServer over pipes, with the heap allocations
// each one costs (a counting allocator), and the fast reader and the writer
// on a 16 MiB string. Not part of the test run.
#include <benchmark/benchmark.h>

// The counting operator new hands out malloc memory, freed with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "mcp/server.h"

namespace {

// Incremented by every call to the replaced operator new below, including array new, which
// forwards to it. The serving thread allocates through the same operator, so the totals include
// the server's side of each round trip. Relaxed ordering is enough because only totals are read.
std::atomic<std::uint64_t> gAllocations{0};

}  // namespace

// A zero-byte request asks malloc for one byte, so the call still yields a distinct non-null
// pointer. On failure it throws std::bad_alloc, as a replaceable operator new must.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// Every delete form goes to free, because every block came from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace korvi::mcp {
namespace {

struct PathInput {
  std::string path;
};

// A server with one small tool, fed through pipes by the benchmark thread.
class Served {
 public:
  Served() {
    // Function-local static: the record is built once and reused by every Served instance.
    static const auto rec =
        Record<PathInput>().Field("path", &PathInput::path, kRequired, "file path");
    srv_.AddTool<PathInput>({"stat", "", ""}, rec,
                            [](const CallContext&, const PathInput& in) -> Result<ToolResult> {
                              json::Ordered out = json::Ordered::object();
                              out["path"] = in.path;
                              out["size"] = 1024;
                              return JsonResult(std::move(out));
                            });
    // `in` carries requests from this thread to the server; `out` carries replies back.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    to_ = in[1];
    from_ = out[0];
    thread_ = std::thread([this, rd = in[0], wr = out[1]] {
      (void)srv_.Serve(rd, wr);
      ::close(rd);
      ::close(wr);
    });
    // Completes initialize before any timing and consumes its reply, so each benchmark starts on
    // an initialized session.
    RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"
              "\n");
  }
  // to_ is closed before the join so the serving thread sees end of input on its read end and can
  // return.
  ~Served() {
    ::close(to_);
    thread_.join();
    ::close(from_);
  }
  // Writes the whole line, aborting on a short write, then reads until a chunk ends in a newline.
  // The reply bytes are overwritten and never inspected; only the arrival of the line end counts.
  void RoundTrip(const std::string& line) {
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    for (;;) {
      const ssize_t n = ::read(from_, buf_, sizeof buf_);
      if (n <= 0) std::abort();
      if (buf_[n - 1] == '\n') return;
    }
  }

 private:
  McpServer srv_{{"bench", "bench", "1"}, ""};
  int to_ = -1, from_ = -1;
  char buf_[1 << 16];
  std::thread thread_;
};

void Run(benchmark::State& state, const std::string& line) {
  Served s;
  // The 100 warm-up round trips fall outside both the timed loop and the allocation baseline taken
  // next.
  for (int i = 0; i < 100; ++i) s.RoundTrip(line);  // warm up
  const auto before = gAllocations.load();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    s.RoundTrip(line);
    ++calls;
  }
  // Averages over the timed calls. For example, 3000 allocations over 1000 iterations give 3.0;
  // the figure covers both client and server work.
  state.counters["allocations/call"] =
      static_cast<double>(gAllocations.load() - before) / static_cast<double>(calls);
}

void BM_ToolCall(benchmark::State& state) {
  Run(state,
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"stat","arguments":{"path":"/index.tpl"}}})"
      "\n");
}
BENCHMARK(BM_ToolCall)->UseRealTime();

void BM_Ping(benchmark::State& state) {
  Run(state, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
             "\n");
}
BENCHMARK(BM_Ping)->UseRealTime();

// Repeats a fragment with markup, an ampersand, a newline, a tab and multi-byte UTF-8 until the
// text reaches 16 MiB. It then quotes the whole text as a single JSON string, so the escaping
// paths get exercised.
std::string BigLine() {
  std::string text;
  while (text.size() < (16u << 20)) text += "<p class=\"x\">a & b</p>\n\tété 中文 😀 ";
  std::string line;
  json::AppendQuoted(line, text);
  return line;
}

void BM_ReadBigString(benchmark::State& state) {
  const std::string line = BigLine();
  for (auto _ : state) benchmark::DoNotOptimize(json::ReadFast(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadBigString)->Unit(benchmark::kMillisecond);

void BM_WriteBigStringTwice(benchmark::State& state) {
  // The big string is parsed once, outside the loop, and wrapped as the value of "content". Each
  // iteration only serializes it.
  const json::Ordered v = {{"content", *json::ReadFast(BigLine())}};
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    json::Out out(buf);
    json::WriteTo(out, v, 2, 2);
    benchmark::DoNotOptimize(buf.data());
  }
  // Uses the size of the last serialization; every iteration writes the same value, so each run
  // has that size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_WriteBigStringTwice)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvi::mcp

BENCHMARK_MAIN();
