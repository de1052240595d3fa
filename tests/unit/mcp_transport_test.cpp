// The line reader over a real pipe: lines cut across reads, a long line
// that grows the buffer, the grown buffer kept while lines follow and given
// back once input pauses, and the idle hook asked again while work is under
// way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "mcp/transport.h"
#include "platform/stdio.h"
#include "portable.h"

namespace korvi::mcp {
namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (!testing::MakePipe(fds)) std::abort();
    rd_ = fds[0];
    wr_ = fds[1];
  }
  ~Pipe() {
    if (rd_ >= 0) testing::CloseFd(rd_);
    CloseWrite();
  }
  int Read() const { return rd_; }
  void CloseWrite() {
    if (wr_ >= 0) testing::CloseFd(wr_);
    wr_ = -1;
  }
  // Writes from another thread, so that a line longer than the pipe can go.
  std::thread WriteLater(std::string text, std::chrono::milliseconds delay = 0ms) {
    return std::thread([this, text = std::move(text), delay] {
      std::this_thread::sleep_for(delay);
      std::size_t done = 0;
      while (done < text.size()) {
        std::size_t n = 0;
        if (platform::WriteSome(wr_, std::string_view(text).substr(done), n) != 0 || n == 0) return;
        done += n;
      }
    });
  }

 private:
  int rd_ = -1, wr_ = -1;
};

std::string Next(LineReader& reader) {
  std::string_view line;
  const auto status = reader.Next(line);
  if (status == LineReader::Status::kEnd) return "<end>";
  if (status == LineReader::Status::kOversized) return "<oversized>";
  return std::string(line);
}

TEST(McpLineReader, SplitsLinesAcrossReadsAndDropsCarriageReturns) {
  Pipe pipe;
  LineReader reader(pipe.Read(), 1 << 20);
  auto writer = pipe.WriteLater("one\r\ntw");
  writer.join();
  EXPECT_EQ(Next(reader), "one");
  writer = pipe.WriteLater("o\n\nlast", 20ms);
  EXPECT_EQ(Next(reader), "two");
  writer.join();
  pipe.CloseWrite();
  EXPECT_EQ(Next(reader), "");
  EXPECT_EQ(Next(reader), "last");
  EXPECT_EQ(Next(reader), "<end>");
}

TEST(McpLineReader, KeepsAGrownBufferWhileLinesFollowAndGivesItBackWhenInputPauses) {
  Pipe pipe;
  LineReader reader(pipe.Read(), 64 << 20);
  const std::size_t usual = reader.Capacity();
  std::atomic<int> idle{0};
  reader.OnIdle(300ms, [&] {
    ++idle;
    return false;
  });
  const std::string big(8 << 20, 'x');
  auto writer = pipe.WriteLater(big + "\n" + big + "\nsmall\n");
  EXPECT_EQ(Next(reader).size(), big.size());
  const std::size_t grown = reader.Capacity();
  EXPECT_GT(grown, big.size());
  EXPECT_EQ(Next(reader).size(), big.size());
  EXPECT_EQ(Next(reader), "small");
  writer.join();
  EXPECT_EQ(reader.Capacity(), grown);  // lines kept coming: nothing given back
  EXPECT_EQ(idle.load(), 0);

  writer = pipe.WriteLater("after the pause\n", 900ms);
  EXPECT_EQ(Next(reader), "after the pause");
  writer.join();
  EXPECT_EQ(reader.Capacity(), usual);
  EXPECT_EQ(idle.load(), 1);
}

TEST(McpLineReader, AsksTheIdleHookAgainUntilItIsDone) {
  Pipe pipe;
  LineReader reader(pipe.Read(), 1 << 20);
  std::atomic<int> asked{0};
  reader.OnIdle(10ms, [&] { return ++asked < 3; });  // "still busy" twice
  auto writer = pipe.WriteLater("first\n");
  EXPECT_EQ(Next(reader), "first");
  writer.join();
  writer = pipe.WriteLater("second\n", 600ms);
  EXPECT_EQ(Next(reader), "second");
  writer.join();
  EXPECT_EQ(asked.load(), 3);  // then it waited without a time limit
}

TEST(McpLineReader, SkipsAnOversizedLineAndReadsOn) {
  Pipe pipe;
  LineReader reader(pipe.Read(), 2 << 20);
  auto writer = pipe.WriteLater(std::string(5 << 20, 'y') + "\nnext\n");
  EXPECT_EQ(Next(reader), "<oversized>");
  EXPECT_EQ(Next(reader), "next");
  writer.join();
  pipe.CloseWrite();
  EXPECT_EQ(Next(reader), "<end>");
}

}  // namespace
}  // namespace korvi::mcp
