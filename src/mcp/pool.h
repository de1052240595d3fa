// A bounded pool of worker threads with a queue: a task starts at once on an
// idle worker, or on a new one while fewer than the limit run; beyond that it
// waits its turn. Threads start on demand, so a quiet server holds few.
//
// Thread-safe. Tasks are move-only. A thread that cannot be started leaves
// the task with the workers already running; Submit fails only when there is
// none. Wait returns when every task has finished or the time is up; Detach
// then lets workers still busy finish on their own (the pool's state stays
// alive for them) so that the owner may go away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/result.h"

namespace korvi::mcp {

class Pool {
 public:
  using Task = std::move_only_function<void()>;
  // Starts a thread running `body`; replaceable for tests.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  // Twice the hardware threads, at least 4.
  static std::size_t DefaultLimit() {
    const std::size_t hw = std::thread::hardware_concurrency();
    return std::max<std::size_t>(4, 2 * hw);
  }

  explicit Pool(std::size_t limit = DefaultLimit(), Starter start = nullptr)
      : s_(std::make_shared<State>()) {
    s_->limit = limit;
    s_->start = start ? std::move(start)
                      : [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = true;
    }
    s_->cv.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Queues `task`. Fails (with the reason) when no worker runs and none can
  // be started; the task is then dropped.
  Result<void> Submit(Task task) {
    std::unique_lock lock(s_->mu);
    s_->tasks.push_back(std::move(task));
    ++s_->pending;
    if (s_->tasks.size() <= s_->idle || threads_.size() >= s_->limit) {
      s_->cv.notify_one();
      return {};
    }
    try {
      threads_.push_back(s_->start([s = s_] { Work(*s); }));
      ++s_->running;
    } catch (const std::system_error& e) {
      if (s_->running > 0) return {};  // a running worker takes it later
      s_->tasks.pop_back();
      --s_->pending;
      return Fail(std::string("cannot start a worker thread: ") + e.what());
    }
    return {};
  }

  // Waits until every task has finished or `limit` has passed; true when all
  // finished.
  bool Wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(s_->mu);
    return s_->done.wait_for(lock, limit, [this] { return s_->pending == 0; });
  }

  // Lets the workers go: idle ones end, busy ones end after their task.
  void Detach() {
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = true;
      s_->tasks.clear();
    }
    s_->cv.notify_all();
    for (auto& t : threads_) t.detach();
    threads_.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable done;
    std::deque<Task> tasks;
    Starter start;
    std::size_t limit = 4;
    std::size_t idle = 0;
    std::size_t running = 0;
    std::size_t pending = 0;
    bool stopping = false;
  };

  static void Work(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      ++s.idle;
      s.cv.wait(lock, [&] { return s.stopping || !s.tasks.empty(); });
      --s.idle;
      if (s.tasks.empty()) break;  // stopping
      Task task = std::move(s.tasks.front());
      s.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      if (--s.pending == 0) s.done.notify_all();
    }
    --s.running;
  }

  std::shared_ptr<State> s_;
  std::vector<std::thread> threads_;
};

}  // namespace korvi::mcp
