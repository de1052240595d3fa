// Lines in, messages out: see transport.h.
#include "mcp/transport.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace korvi::mcp {
namespace {

constexpr std::size_t kBuffer = 1 << 20;        // usual size of the line buffer
constexpr std::size_t kKeepOutput = 256 << 10;  // output buffer kept per thread

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {
  Resize(kBuffer);
}

LineReader::~LineReader() { ::munmap(buf_, size_); }

// The buffer is mapped directly: growing remaps its pages instead of copying
// them, and a long line gets huge pages (one fault per 2 MiB).
void LineReader::Resize(std::size_t size) {
  void* p = buf_ == nullptr
                ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                : ::mremap(buf_, size_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) abort();  // out of memory, as with any other allocation
  buf_ = static_cast<char*>(p);
  size_ = size;
  if (size > kBuffer) ::madvise(buf_, size_, MADV_HUGEPAGE);
}

bool LineReader::Fill() {
  if (eof_) return false;
  if (end_ == size_) {
    if (start_ > 0) {  // move the pending line to the front
      memmove(buf_, buf_ + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    } else {
      Resize(size_ * 2);
    }
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf_ + end_, size_ - end_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(r);
    return true;
  }
}

LineReader::Status LineReader::Next(std::string_view& line) {
  bool oversized = false;
  for (;;) {
    const void* nl = memchr(buf_ + scanned_, '\n', end_ - scanned_);
    if (nl != nullptr) {
      const std::size_t at = static_cast<const char*>(nl) - buf_;
      const std::size_t from = start_;
      start_ = scanned_ = at + 1;
      if (oversized || at - from > maxLine_) return Status::kOversized;
      std::size_t len = at - from;
      if (len > 0 && buf_[from + len - 1] == '\r') --len;
      line = std::string_view(buf_ + from, len);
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

void LineReader::Shrink() {
  if (size_ <= kBuffer || end_ - start_ > kBuffer / 2) return;
  memmove(buf_, buf_ + start_, end_ - start_);
  end_ -= start_;
  scanned_ -= start_;
  start_ = 0;
  Resize(kBuffer);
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
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;  // the client is gone; replies are dropped
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Output::Close() {
  std::lock_guard lock(mu_);
  broken_ = true;
}

}  // namespace korvi::mcp
