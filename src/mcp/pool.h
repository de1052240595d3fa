// A bounded pool of worker threads with a bounded queue: a task starts at
// once on an idle worker, or on a new one while fewer than the limit run;
// beyond that it waits its turn in the queue. Threads start on demand, so a
// quiet server holds few.
//
// The queue holds at most a number of tasks and a number of bytes (each task
// says how many it stands for); an empty queue takes a task of any size. When
// it is full, Submit either waits until workers have taken enough tasks
// (back-pressure: the caller stops reading its input meanwhile) or refuses.
//
// Workers run on threads with a stack of kWorkerStack bytes, whatever the
// system's default for secondary threads (512 KiB on macOS): enough for the
// deepest JSON a message may hold.
//
// Thread-safe. Tasks are move-only. A thread that cannot be started leaves
// the task with the workers already running; Submit fails only when there is
// none. A refusal is a value (Refusal) saying why. Wait returns when every
// task has finished or when none has finished for the time given (something
// is stuck); Detach then lets workers still busy finish on their own (the
// old state stays alive for them) and leaves the pool empty, ready for new
// tasks on new workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "mcp/task.h"
#include "platform/error.h"
#include "platform/thread.h"

namespace korvi::mcp {

class Pool {
 public:
  using Task = mcp::Task;
  // Starts a thread running `body`, or says why it cannot; replaceable for
  // tests.
  using Starter = std::function<Result<platform::Thread>(std::function<void()> body)>;
  // A message nested 10,000 levels deep takes 2-3 MiB of a worker's stack
  // (copied, checked against a schema, written); AddressSanitizer's frames
  // are several times larger.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kWorkerStack = std::size_t{32} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr std::size_t kWorkerStack = std::size_t{32} << 20;
#else
  static constexpr std::size_t kWorkerStack = std::size_t{8} << 20;
#endif
#else
  static constexpr std::size_t kWorkerStack = std::size_t{8} << 20;
#endif

  // Twice the hardware threads, at least 4.
  static std::size_t DefaultLimit() {
    const std::size_t hw = std::thread::hardware_concurrency();
    return std::max<std::size_t>(4, 2 * hw);
  }
  static constexpr std::size_t kDefaultQueued = 1024;
  static constexpr std::size_t kDefaultQueuedBytes = std::size_t{64} << 20;

  // What Submit does when the queue is full.
  enum class WhenFull { kWait, kRefuse };

  // Why Submit did not take a task.
  struct Refusal {
    enum class Why {
      kQueueFull,  // the queue is full (with WhenFull::kRefuse)
      kNoWorker,   // no worker runs and none can be started
    };
    Why why;
    std::string detail;  // kNoWorker: the system's reason
  };

  explicit Pool(std::size_t limit = DefaultLimit(), Starter start = nullptr)
      : s_(std::make_shared<State>()) {
    s_->limit = std::max<std::size_t>(1, limit);
    s_->start = start ? std::move(start) : StartWorker;
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = true;
    }
    s_->cv.notify_all();
    for (auto& t : threads_) t.Join();
  }

  // Bounds the queue (tasks not yet taken by a worker); set before Submit.
  void SetQueueLimit(std::size_t tasks, std::size_t bytes) {
    std::lock_guard lock(s_->mu);
    s_->maxQueued = std::max<std::size_t>(1, tasks);
    s_->maxBytes = bytes;
  }

  // Queues `task`, which stands for `bytes` of input. When the queue is full
  // it waits for room, or with kRefuse is refused at once (kQueueFull). Also
  // refused (kNoWorker, with the reason) when no worker runs and none can be
  // started. A refused task is dropped.
  std::expected<void, Refusal> Submit(Task task, std::size_t bytes = 0,
                                      WhenFull full = WhenFull::kWait) {
    std::unique_lock lock(s_->mu);
    if (!HasRoom(bytes)) {
      if (full == WhenFull::kRefuse) return std::unexpected(Refusal{Refusal::Why::kQueueFull, {}});
      ++s_->blocked;
      s_->room.wait(lock, [&] { return HasRoom(bytes); });
      --s_->blocked;
    }
    s_->tasks.push_back({std::move(task), bytes});
    s_->queuedBytes += bytes;
    ++s_->pending;
    if (s_->tasks.size() <= s_->idle || threads_.size() >= s_->limit) {
      s_->cv.notify_one();
      return {};
    }
    auto started = s_->start([s = s_] { Work(*s); });
    if (started) {
      threads_.push_back(std::move(*started));
      ++s_->running;
      return {};
    }
    if (s_->running > 0) return {};  // a running worker takes it later
    s_->queuedBytes -= bytes;
    s_->tasks.pop_back();
    --s_->pending;
    return std::unexpected(Refusal{Refusal::Why::kNoWorker,
                                   "cannot start a worker thread: " + started.error().message});
  }

  // Waits until every task has finished; false when no task has finished
  // for `stall` meanwhile (the rest is stuck or too slow to wait for).
  bool Wait(std::chrono::steady_clock::duration stall) {
    std::unique_lock lock(s_->mu);
    ++s_->waiting;
    bool all = true;
    while (s_->pending != 0) {
      const std::uint64_t seen = s_->finished;
      if (!s_->done.wait_for(lock, stall,
                             [&] { return s_->pending == 0 || s_->finished != seen; })) {
        all = false;
        break;
      }
    }
    --s_->waiting;
    return all;
  }

  // Lets the workers go: idle ones end, busy ones end after their task;
  // tasks still queued are dropped. The pool itself stays usable: tasks
  // submitted afterwards run on new workers.
  void Detach() {
    auto fresh = std::make_shared<State>();
    {
      std::lock_guard lock(s_->mu);
      s_->stopping = true;
      s_->tasks.clear();
      s_->queuedBytes = 0;
      fresh->start = s_->start;
      fresh->limit = s_->limit;
      fresh->maxQueued = s_->maxQueued;
      fresh->maxBytes = s_->maxBytes;
    }
    s_->cv.notify_all();
    s_->room.notify_all();
    for (auto& t : threads_) t.Detach();
    threads_.clear();
    s_ = std::move(fresh);
  }

 private:
  struct Queued {
    Task task;
    std::size_t bytes;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;    // a task is queued, or the pool stops
    std::condition_variable done;  // a task has finished
    std::condition_variable room;  // a task has left the queue
    std::deque<Queued> tasks;
    Starter start;
    std::size_t limit = 4;
    std::size_t maxQueued = kDefaultQueued;
    std::size_t maxBytes = kDefaultQueuedBytes;
    std::size_t queuedBytes = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    std::size_t pending = 0;
    std::size_t blocked = 0;  // Submit calls waiting for room
    std::size_t waiting = 0;  // Wait calls
    std::uint64_t finished = 0;
    bool stopping = false;
  };

  static Result<platform::Thread> StartWorker(std::function<void()> body) {
    platform::Thread t;
    if (const int err = t.Start(std::move(body), kWorkerStack); err != 0) {
      return Fail(platform::ErrorText(err));
    }
    return t;
  }

  // Called with the lock held.
  bool HasRoom(std::size_t bytes) const {
    const State& s = *s_;
    return s.stopping || s.tasks.empty() ||
           (s.tasks.size() < s.maxQueued && s.queuedBytes + bytes <= s.maxBytes);
  }

  static void Work(State& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      ++s.idle;
      s.cv.wait(lock, [&] { return s.stopping || !s.tasks.empty(); });
      --s.idle;
      if (s.tasks.empty()) break;  // stopping
      Task task = std::move(s.tasks.front().task);
      s.queuedBytes -= s.tasks.front().bytes;
      s.tasks.pop_front();
      if (s.blocked > 0) s.room.notify_all();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++s.finished;
      if (--s.pending == 0 || s.waiting > 0) s.done.notify_all();
    }
    --s.running;
  }

  std::shared_ptr<State> s_;
  std::vector<platform::Thread> threads_;
};

}  // namespace korvi::mcp
