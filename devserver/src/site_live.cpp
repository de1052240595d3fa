#include "site_live.h"

#include <algorithm>

namespace korvi::dev {

void SiteLive::Changed(const std::string& tenant, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    Tenant& t = tenants_[tenant];
    t.recent.push_back(Change{++t.latest, path});
    if (t.recent.size() > kKeep) t.recent.pop_front();
  }
  cv_.notify_all();
}

uint64_t SiteLive::Latest(const std::string& tenant) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second.latest;
}

std::vector<std::string> SiteLive::Wait(const std::string& tenant, uint64_t* seen,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto latest = [&] {
    auto it = tenants_.find(tenant);
    return it == tenants_.end() ? 0 : it->second.latest;
  };
  cv_.wait_for(lock, timeout, [&] { return closed_ || latest() > *seen; });
  std::vector<std::string> paths;
  if (closed_) return paths;
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return paths;
  for (const Change& c : it->second.recent) {
    if (c.number > *seen && std::find(paths.begin(), paths.end(), c.path) == paths.end()) {
      paths.push_back(c.path);
    }
  }
  *seen = it->second.latest;
  return paths;
}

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

void SiteLive::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SiteLive::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace korvi::dev
