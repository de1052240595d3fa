// How far a long operation has come (a recursive listing, an upload), told
// to whoever asked for it. The operation reports as it goes; a Progress that
// nobody asked for costs a null check. Reports are thinned out: the first one
// is passed on at once, later ones only once the interval (100 ms unless set)
// has passed since the last one passed on, and a report that reaches the
// total always; a count that did not grow is never passed on.
//
// Threads: copies share one state; Report may be called from any thread
// (the sink runs on the reporting thread, one call at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace korvi {

class Progress {
 public:
  // `done` so far, of `total` when known, with a short text for a person.
  using Sink = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total,
                                  std::string_view message)>;
  static constexpr std::chrono::milliseconds kInterval{100};

  // Reports nothing.
  Progress() = default;
  explicit Progress(Sink sink, std::chrono::milliseconds interval = kInterval)
      : state_(std::make_shared<State>(std::move(sink), interval)) {}

  // Whether anyone listens (an operation may skip counting otherwise).
  bool Wanted() const { return state_ != nullptr; }

  void Report(std::uint64_t done, std::optional<std::uint64_t> total = std::nullopt,
              std::string_view message = {}) const {
    if (!state_) return;
    State& s = *state_;
    std::lock_guard lock(s.mu);
    const auto now = std::chrono::steady_clock::now();
    if (s.sent && done <= s.last) return;
    const bool finished = total && done >= *total;
    if (s.sent && !finished && now - s.at < s.interval) return;
    s.sent = true;
    s.last = done;
    s.at = now;
    s.sink(done, total, message);
  }

 private:
  struct State {
    State(Sink k, std::chrono::milliseconds i) : sink(std::move(k)), interval(i) {}
    std::mutex mu;
    Sink sink;
    std::chrono::milliseconds interval;
    bool sent = false;
    std::uint64_t last = 0;
    std::chrono::steady_clock::time_point at{};
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvi
