// Lines in, messages out: see transport.h.
#include "mcp/transport.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/memory.h"
#include "platform/stdio.h"

namespace korvi::mcp {
namespace {

constexpr std::size_t kBuffer = 1 << 20;        // usual size of the line buffer
constexpr std::size_t kKeepOutput = 256 << 10;  // output buffer kept per thread

// A pipe holds 64 KiB unless asked for more, and a long message then costs
// two context switches per 64 KiB. The input pipe is widened to 1 MiB (the
// usual limit for an unprivileged process). (A wide output pipe measured
// slower: the client then reads each chunk out of cache.)
constexpr std::size_t kPipeSize = 1 << 20;

// The buffer of the last reader, kept for the next: a process that serves
// one connection after another maps it once.
std::atomic<char*> spare{nullptr};

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {
  platform::SetBinary(fd);
  platform::WidenPipe(fd, kPipeSize);
  buf_ = spare.exchange(nullptr);
  if (buf_ != nullptr) {
    size_ = kBuffer;
  } else {
    Resize(kBuffer);
  }
}

LineReader::~LineReader() {
  if (size_ == kBuffer) buf_ = spare.exchange(buf_);
  if (buf_ != nullptr) platform::BufferFree(buf_, size_);  // a spare is kBuffer long too
}

// Growing keeps the bytes without copying them where the platform can remap
// pages, and a long line gets huge pages (one fault per 2 MiB).
void LineReader::Resize(std::size_t size) {
  buf_ = buf_ == nullptr ? platform::BufferAlloc(size) : platform::BufferResize(buf_, size_, size);
  size_ = size;
  if (size > kBuffer) platform::AdviseHugePages(buf_, size_);
}

bool LineReader::Fill() {
  if (eof_) return false;
  if (start_ == end_) start_ = end_ = scanned_ = 0;  // nothing pending: read from the front
  if (end_ == size_) {
    if (start_ > 0) {  // move the pending line to the front
      std::memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    } else {
      Resize(size_ * 2);
    }
  }
  if (start_ == end_) WaitIdle();  // between lines only
  std::size_t got = 0;
  if (platform::ReadSome(fd_, buf_ + end_, size_ - end_, got) != 0 || got == 0) {
    eof_ = true;
    return false;
  }
  end_ += got;
  return true;
}

void LineReader::OnIdle(std::chrono::milliseconds after, std::function<bool()> hook) {
  idleAfter_ = after;
  idleHook_ = std::move(hook);
}

// Before a read that may block: while input pauses for the idle time after
// a line, the grown buffer is given back and the hook runs.
void LineReader::WaitIdle() {
  if (!active_) return;
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(idleAfter_.count(), 1));
  for (;;) {
    if (platform::WaitReadable(fd_, ms)) return;  // input (or an error the read reports)
    Shrink();
    if (!idleHook_ || !idleHook_()) {
      active_ = false;
      return;
    }
  }
}

LineReader::Status LineReader::Next(std::string_view& line) {
  bool oversized = false;
  for (;;) {
    const void* nl = std::memchr(buf_ + scanned_, '\n', end_ - scanned_);
    if (nl != nullptr) {
      const std::size_t at = static_cast<const char*>(nl) - buf_;
      const std::size_t from = start_;
      start_ = scanned_ = at + 1;
      if (oversized || at - from > maxLine_) return Status::kOversized;
      std::size_t len = at - from;
      if (len > 0 && buf_[from + len - 1] == '\r') --len;
      line = std::string_view(buf_ + from, len);
      active_ = true;
      return Status::kLine;
    }
    scanned_ = end_;
    if (end_ - start_ > maxLine_) {
      // Too long to keep: drop what has come and skip to the line break.
      oversized = true;
      start_ = scanned_ = end_ = 0;
      if (size_ > kBuffer) Resize(kBuffer);
    }
    if (!Fill()) {
      if (oversized) {
        start_ = scanned_ = end_;
        return Status::kOversized;
      }
      if (end_ > start_) {  // a last line without a line break
        line = std::string_view(buf_ + start_, end_ - start_);
        start_ = scanned_ = end_;
        return Status::kLine;
      }
      return Status::kEnd;
    }
  }
}

// Only between lines: nothing is pending.
void LineReader::Shrink() {
  if (size_ <= kBuffer) return;
  start_ = end_ = scanned_ = 0;
  Resize(kBuffer);
}

Output::Output(int fd) : fd_(fd), broken_(fd < 0) {
  if (fd >= 0) platform::SetBinary(fd);
}

struct Output::Sending {
  Output* self;
  std::unique_lock<std::mutex> lock;
};

void Output::Sink(void* ctx, std::string& buf) {
  auto* s = static_cast<Sending*>(ctx);
  if (!s->lock.owns_lock()) s->lock = std::unique_lock(s->self->mu_);
  s->self->WriteLocked(buf);
}

void Output::SendWith(void (*write)(void*, json::Out&), void* ctx) {
  thread_local std::string buf;
  buf.clear();
  Sending s{this, {}};
  json::Out out(buf, &Output::Sink, &s, kChunk);
  write(ctx, out);
  buf.push_back('\n');
  if (!s.lock.owns_lock()) s.lock = std::unique_lock(mu_);
  WriteLocked(buf);
  s.lock.unlock();
  buf.clear();
  if (buf.capacity() > kKeepOutput) std::string().swap(buf);
}

void Output::WriteLocked(std::string_view s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0 && !broken_) {
    std::size_t n = 0;
    if (platform::WriteSome(fd_, std::string_view(p, left), n) != 0) {
      broken_ = true;  // the client is gone; replies are dropped
      break;
    }
    p += n;
    left -= n;
  }
}

void Output::Close() {
  std::lock_guard lock(mu_);
  broken_ = true;
}

}  // namespace korvi::mcp
