// A thread with an explicit stack size (std::thread cannot set one, and
// macOS gives secondary threads only 512 KiB).
// Thread-safety: Start, Join and Detach on one Thread from one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace korvi::platform {

class Thread {
 public:
  static constexpr std::size_t kDefaultStack = 8 << 20;
  Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  // Joins a thread still running.
  ~Thread();

  // Runs `body` on a new thread with a stack of `stack` bytes; 0 or the
  // system's error code.
  int Start(std::function<void()> body, std::size_t stack = kDefaultStack);
  bool Joinable() const { return impl_ != nullptr; }
  void Join();
  // Lets the thread run on by itself; it frees its own resources when done.
  void Detach();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvi::platform
