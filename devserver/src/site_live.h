// Change notices for live reload: the upload route reports each pushed file,
// and every open event stream of that tenant's site hears of it at once (a
// stream is a listener, called with the paths; nothing waits).
// Thread-safety: all members may be called from any thread at once;
// listeners are called outside the lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace korvi::dev {

class SiteLive {
 public:
  using OnChange = std::function<void(const std::vector<std::string>& paths)>;
  using OnClose = std::function<void()>;

  // Records that `path` of `tenant` changed and tells that tenant's listeners.
  void Changed(const std::string& tenant, const std::string& path);

  // The number of the latest change of `tenant` (0 before the first).
  uint64_t Latest(const std::string& tenant);

  // Counts an open event stream; false (and nothing counted) when `cap`
  // are open already. Each counted stream is ended with StreamEnded.
  bool StreamStarted(int cap);
  void StreamEnded();

  // Calls `on_change` with the paths (in order, without repeats) of the
  // changes of `tenant` after number `since`, at once when there are any,
  // then with each later one; `on_close` once Close is called (at once when
  // it was). Returns the listener's number for Unlisten.
  uint64_t Listen(const std::string& tenant, uint64_t since, OnChange on_change, OnClose on_close);
  void Unlisten(uint64_t id);

  // Ends every listener, now and later (the server is stopping).
  void Close();

 private:
  struct Change {
    uint64_t number;
    std::string path;
  };
  struct Tenant {
    uint64_t latest = 0;
    std::deque<Change> recent;  // the last kKeep changes
  };
  struct Listener {
    std::string tenant;
    OnChange onChange;
    OnClose onClose;
  };
  static constexpr size_t kKeep = 256;

  std::mutex mu_;
  std::map<std::string, Tenant> tenants_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_ = 0;
  bool closed_ = false;
  int streams_ = 0;
};

}  // namespace korvi::dev
