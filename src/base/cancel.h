// Cancellation of one piece of work (one tool call). The MCP layer cancels a
// token when the client sends notifications/cancelled or the connection
// closes; the HTTP layer registers a wake-up so that a transfer in flight is
// aborted at once. Thread-safe: any thread may cancel, check or subscribe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace korvi {

class CancelToken {
 public:
  // A token that can be cancelled.
  static CancelToken Make() { return CancelToken(std::make_shared<State>()); }
  // A token that is never cancelled (start-up work).
  CancelToken() = default;

  bool Cancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }

  // Cancels the work; runs every subscribed callback once. Idempotent.
  void Cancel() const {
    if (!state_) return;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->mu);
      if (state_->cancelled.exchange(true)) return;
      callbacks.swap(state_->callbacks);
    }
    for (auto& [id, fn] : callbacks) fn();
  }

  // Runs `fn` when the token is cancelled (at once if it already is). The
  // returned id removes the callback again with Unsubscribe. Callbacks must be
  // cheap and must not block.
  std::uint64_t Subscribe(std::function<void()> fn) const {
    if (!state_) return 0;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->cancelled.load()) {
        const std::uint64_t id = ++state_->next;
        state_->callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void Unsubscribe(std::uint64_t id) const {
    if (!state_ || id == 0) return;
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id);
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace korvi
