// Slows password guessing on both sign-in routes (the API login and the site
// form): failed attempts are counted per account name and per client address.
// Once a name or an address has `freeFailures` failures within `window`, it
// is locked for a delay that doubles with every further failure (up to
// `maxDelay`); attempts during a lock are refused without looking at the
// password. A successful sign-in clears its account's count.
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace korvi::dev {

struct ThrottleLimits {
  int freeFailures = 5;
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{std::chrono::minutes(5)};
  std::chrono::milliseconds window{std::chrono::minutes(15)};  // older failures are forgotten
};

class LoginThrottle {
 public:
  // `now_ms` reads a clock in milliseconds (tests move it); empty: the
  // steady clock.
  LoginThrottle(ThrottleLimits limits, std::function<int64_t()> now_ms);

  // How long `account` from `address` must still wait; zero when it may try.
  std::chrono::milliseconds Wait(const std::string& account, const std::string& address);
  void Failed(const std::string& account, const std::string& address);
  void Succeeded(const std::string& account);

 private:
  using Time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::milliseconds>;
  struct Entry {
    int failures = 0;
    Time last{};
    Time lockedUntil{};
  };
  using Table = std::map<std::string, Entry>;

  std::chrono::milliseconds Remaining(Table& table, const std::string& key, Time now);
  void Count(Table& table, const std::string& key, Time now);

  Time Now() const;

  ThrottleLimits limits_;
  std::function<int64_t()> nowMs_;
  std::mutex mu_;
  Table accounts_, addresses_;
};

// The seconds a Retry-After header gives for `wait` (at least 1).
long long RetryAfterSeconds(std::chrono::milliseconds wait);

}  // namespace korvi::dev
