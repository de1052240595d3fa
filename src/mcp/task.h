// A move-only callable taking nothing and returning nothing: what the worker
// pool queues. Like std::move_only_function<void()>, which not every
// standard library has (libc++ 19 lacks it), it holds callables that cannot
// be copied, such as a lambda owning a std::unique_ptr.
// Not thread-safe: one owner at a time, as with any value.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvi::mcp {

class Task {
 public:
  Task() = default;
  Task(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as the std type
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Task> && std::is_invocable_r_v<void, F&>)
      Task(F&& f)  // NOLINT(google-explicit-constructor): as the std type
      : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  // Drops the callable (and what it owns) at once.
  Task& operator=(std::nullptr_t) noexcept {
    body_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return body_ != nullptr; }
  // Calls the callable; the task must hold one.
  void operator()() { body_->Call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F&& f) : f(std::move(f)) {}
    explicit Body(const F& f) : f(f) {}
    void Call() override { f(); }
    F f;
  };

  std::unique_ptr<Base> body_;
};

}  // namespace korvi::mcp
