// The change notices of live reload and their listeners.
#include "site_live.h"

#include <algorithm>

namespace korvi::dev {

// Notices are numbered per tenant from 1, and only the last kKeep are kept. Callbacks are copied
// under the lock and called after it is released, so a callback may call Listen or Unlisten
// without blocking on mu_.
void SiteLive::Changed(const std::string& tenant, const std::string& path) {
  std::vector<OnChange> told;
  {
    std::lock_guard lock(mu_);
    Tenant& t = tenants_[tenant];
    t.recent.push_back(Change{++t.latest, path});
    if (t.recent.size() > kKeep) t.recent.pop_front();
    for (const auto& [id, l] : listeners_) {
      if (l.tenant == tenant) told.push_back(l.onChange);
    }
  }
  const std::vector<std::string> paths{path};
  for (const auto& f : told) f(paths);
}

uint64_t SiteLive::Latest(const std::string& tenant) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second.latest;
}

// Admits a stream only while fewer than `cap` are open. Each true result must be paired with a
// StreamEnded call.
bool SiteLive::StreamStarted(int cap) {
  std::lock_guard lock(mu_);
  if (streams_ >= cap) return false;
  ++streams_;
  return true;
}

void SiteLive::StreamEnded() {
  std::lock_guard lock(mu_);
  --streams_;
}

uint64_t SiteLive::Listen(const std::string& tenant, uint64_t since, OnChange on_change,
                          OnClose on_close) {
  std::vector<std::string> missed;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (auto it = tenants_.find(tenant); it != tenants_.end()) {
        for (const Change& c : it->second.recent) {
          // Replays each kept path changed after `since`, once per path. Changes older than the
          // kept window are not replayed.
          if (c.number > since && std::find(missed.begin(), missed.end(), c.path) == missed.end()) {
            missed.push_back(c.path);
          }
        }
      }
      id = ++next_;
      listeners_.emplace(id, Listener{tenant, on_change, on_close});
    }
  }
  // After Close, id stays 0: on_close runs at once, and nothing is registered.
  if (id == 0) {
    on_close();
    return 0;
  }
  if (!missed.empty()) on_change(missed);
  return id;
}

void SiteLive::Unlisten(uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void SiteLive::Close() {
  std::map<uint64_t, Listener> ended;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ended.swap(listeners_);
  }
  // Each onClose runs outside the lock. The listeners are already removed, so a later Unlisten
  // finds nothing to erase.
  for (auto& [id, l] : ended) l.onClose();
}

}  // namespace korvi::dev
