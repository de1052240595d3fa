// Failure counts and locks of the sign-in throttle.
#include "login_throttle.h"

#include <algorithm>
#include <utility>

namespace korvi::dev {
namespace {

// A table above this size drops its entries that no longer lock anything.
constexpr size_t kPruneAbove = 10000;

}  // namespace

LoginThrottle::LoginThrottle(ThrottleLimits limits, std::function<int64_t()> now_ms)
    : limits_(limits), nowMs_(std::move(now_ms)) {}

LoginThrottle::Time LoginThrottle::Now() const {
  if (nowMs_) return Time(std::chrono::milliseconds(nowMs_()));
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now());
}

std::chrono::milliseconds LoginThrottle::Remaining(Table& table, const std::string& key, Time now) {
  auto it = table.find(key);
  if (it == table.end()) return std::chrono::milliseconds(0);
  const Entry& e = it->second;
  // An entry whose last failure is older than the window, and whose lock has ended, is erased
  // here. Reads prune as well.
  if (now - e.last > limits_.window && now >= e.lockedUntil) {
    table.erase(it);
    return std::chrono::milliseconds(0);
  }
  if (now >= e.lockedUntil) return std::chrono::milliseconds(0);
  return e.lockedUntil - now;
}

void LoginThrottle::Count(Table& table, const std::string& key, Time now) {
  // Bulk pruning runs only above kPruneAbove entries. It uses the same test as Remaining.
  if (table.size() > kPruneAbove) {
    std::erase_if(table, [&](const Table::value_type& kv) {
      return now - kv.second.last > limits_.window && now >= kv.second.lockedUntil;
    });
  }
  Entry& e = table[key];
  // A failure after a quiet window restarts the count.
  if (now - e.last > limits_.window) e.failures = 0;
  e.failures++;
  e.last = now;
  // Locking starts at the freeFailures-th failure, and the delay doubles with each failure after
  // it, up to maxDelay. With freeFailures 5 and firstDelay 1s, failure 5 locks for 1s, failure 6
  // for 2s and failure 7 for 4s. The shift is capped at 30.
  if (e.failures >= limits_.freeFailures) {
    int doublings = std::min(e.failures - limits_.freeFailures, 30);
    auto delay = limits_.firstDelay * (int64_t{1} << doublings);
    e.lockedUntil = now + std::min(delay, limits_.maxDelay);
  }
}

std::chrono::milliseconds LoginThrottle::Wait(const std::string& account,
                                              const std::string& address) {
  std::lock_guard lock(mu_);
  Time now = Now();
  // The caller waits for the longer of the account lock and the address lock.
  return std::max(Remaining(accounts_, account, now), Remaining(addresses_, address, now));
}

void LoginThrottle::Failed(const std::string& account, const std::string& address) {
  std::lock_guard lock(mu_);
  Time now = Now();
  Count(accounts_, account, now);
  Count(addresses_, address, now);
}

void LoginThrottle::Succeeded(const std::string& account) {
  std::lock_guard lock(mu_);
  // A success clears only the account's count; the address entry stays.
  accounts_.erase(account);
}

long long RetryAfterSeconds(std::chrono::milliseconds wait) {
  // Rounds up to whole seconds, with a minimum of 1: 1500ms gives 2 and 0ms gives 1.
  return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

}  // namespace korvi::dev
