// Change notices for live reload: the upload route reports each pushed file,
// and every open event stream of that tenant's site hears of it.
// Thread-safety: all members may be called from any thread at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvi::dev {

class SiteLive {
 public:
  // Records that `path` of `tenant` changed and wakes that tenant's waiters.
  void Changed(const std::string& tenant, const std::string& path);

  // The number of the latest change of `tenant` (0 before the first).
  uint64_t Latest(const std::string& tenant);

  // Waits up to `timeout` for changes of `tenant` after number `*seen`;
  // returns their paths (in order, without repeats) and moves `*seen` on.
  // Returns at once, empty, once Close was called.
  std::vector<std::string> Wait(const std::string& tenant, uint64_t* seen,
                                std::chrono::milliseconds timeout);

  // Counts an open event stream; false (and nothing counted) when `cap`
  // are open already. Each counted stream is ended with StreamEnded.
  bool StreamStarted(int cap);
  void StreamEnded();

  // Ends every wait, now and later (the server is stopping).
  void Close();
  bool closed();

 private:
  struct Change {
    uint64_t number;
    std::string path;
  };
  struct Tenant {
    uint64_t latest = 0;
    std::deque<Change> recent;  // the last kKeep changes
  };
  static constexpr size_t kKeep = 256;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Tenant> tenants_;
  bool closed_ = false;
  int streams_ = 0;
};

}  // namespace korvi::dev
