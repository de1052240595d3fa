// Lines in, messages out: see transport.h.
#include "mcp/transport.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace korvi::mcp {
namespace {

constexpr std::size_t kBuffer = 1 << 20;        // usual size of the line buffer
constexpr std::size_t kKeepOutput = 256 << 10;  // output buffer kept per thread

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLine) : fd_(fd), maxLine_(maxLine) {
  buf_.resize(kBuffer);
}

bool LineReader::Fill() {
  if (eof_) return false;
  if (end_ == buf_.size()) {
    if (start_ > 0) {  // move the pending line to the front
      memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    } else {  // grown without clearing the new half first
      buf_.resize_and_overwrite(buf_.size() * 2, [](char*, std::size_t n) { return n; });
    }
  }
  for (;;) {
    const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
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
    const void* nl = memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
    if (nl != nullptr) {
      const std::size_t at = static_cast<const char*>(nl) - buf_.data();
      const std::size_t from = start_;
      start_ = scanned_ = at + 1;
      if (oversized || at - from > maxLine_) return Status::kOversized;
      std::size_t len = at - from;
      if (len > 0 && buf_[from + len - 1] == '\r') --len;
      line = std::string_view(buf_.data() + from, len);
      return Status::kLine;
    }
    scanned_ = end_;
    if (end_ - start_ > maxLine_) {
      // Too long to keep: drop what has come and skip to the line break.
      oversized = true;
      start_ = scanned_ = end_ = 0;
      if (buf_.size() > kBuffer) {
        buf_.resize(kBuffer);
        buf_.shrink_to_fit();
      }
    }
    if (!Fill()) {
      if (oversized) {
        start_ = scanned_ = end_;
        return Status::kOversized;
      }
      if (end_ > start_) {  // a last line without a line break
        line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = scanned_ = end_;
        return Status::kLine;
      }
      return Status::kEnd;
    }
  }
}

void LineReader::Shrink() {
  if (buf_.size() <= kBuffer || end_ - start_ > kBuffer / 2) return;
  std::string small(kBuffer, '\0');
  memcpy(small.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  scanned_ -= start_;
  start_ = 0;
  buf_.swap(small);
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
