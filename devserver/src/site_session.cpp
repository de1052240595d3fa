#include "site_session.h"

#include "auth.h"

namespace korvi::dev {

std::string SiteSessions::Open(const std::string& tenant, const std::string& account, int64_t now,
                               int64_t expires) {
  std::string id = NewCredential().substr(4);  // 32 random bytes, base64url
  std::lock_guard lock(mu_);
  // Expired sessions go when a new one starts, so the table cannot grow
  // beyond the sessions alive at once.
  std::erase_if(byDigest_, [now](const auto& e) { return e.second.expires <= now; });
  byDigest_[Sha256Hex(id)] = SiteSession{tenant, account, expires};
  return id;
}

std::optional<SiteSession> SiteSessions::Find(const std::string& id, int64_t now) {
  if (id.empty()) return std::nullopt;
  std::string digest = Sha256Hex(id);
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    byDigest_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void SiteSessions::Close(const std::string& id) {
  std::lock_guard lock(mu_);
  byDigest_.erase(Sha256Hex(id));
}

}  // namespace korvi::dev
