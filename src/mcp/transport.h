// The transport: lines in from one descriptor, messages out to another.
//
// LineReader is used by one thread (the serving loop). It keeps one buffer
// and hands out each line in place, valid until the next call; a line
// longer than the limit is skipped without being held and reported as
// oversized. A buffer grown for a long line is kept while input flows (the
// next long line reuses its pages) and given back once input pauses: when
// no byte has come for the idle time after a line, the reader shrinks its
// buffer and runs the idle hook.
//
// Output is thread-safe: Send writes one message as one line; a long message
// goes out in chunks of about 1 MiB while the output lock is held, so lines
// never interleave and no whole copy of a long message is built. After
// Close, messages are dropped (the descriptor may belong to someone else).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json.h"

namespace korvi::mcp {

class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  enum class Status { kLine, kOversized, kEnd };
  // The next line without its line break (and without a "\r" before it).
  Status Next(std::string_view& line);
  // Sets what runs once input has paused for `after` following a line. The
  // hook returns true to be asked again after another pause (work is still
  // under way), false to wait for input without a time limit.
  void OnIdle(std::chrono::milliseconds after, std::function<bool()> hook);
  // Bytes held for lines now (for tests).
  std::size_t Capacity() const { return size_; }

 private:
  bool Fill();  // reads more; false at the end of input
  void WaitIdle();
  void Shrink();
  void Resize(std::size_t size);
  int fd_;
  std::size_t maxLine_;
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
  std::chrono::milliseconds idleAfter_{0};
  std::function<bool()> idleHook_;
  bool active_ = false;  // a line was read since the last idle run
};

class Output {
 public:
  static constexpr std::size_t kChunk = 1 << 20;
  // A negative `fd`: an output that drops every message.
  explicit Output(int fd);
  // Writes one message: `write` puts its text (without the line break).
  template <class F>
  void Send(F&& write) {
    SendWith([](void* f, json::Out& out) { (*static_cast<std::remove_reference_t<F>*>(f))(out); },
             &write);
  }
  // Drops every later message.
  void Close();

 private:
  struct Sending;
  void SendWith(void (*write)(void*, json::Out&), void* ctx);
  static void Sink(void* ctx, std::string& buf);
  void WriteLocked(std::string_view s);
  int fd_;
  std::mutex mu_;
  bool broken_ = false;  // the client is gone, or closed
};

}  // namespace korvi::mcp
