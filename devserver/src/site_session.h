// Browser sessions of the site pages: a login with a tenant account yields a
// random session id for a cookie; the table keeps only the SHA-256 of each id,
// so a lookup compares digests, never the secret itself.
// Thread-safety: all members may be called from any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace korvi::dev {

struct SiteSession {
  std::string tenant;
  std::string account;
  int64_t expires = 0;  // Unix seconds
};

class SiteSessions {
 public:
  // Starts a session that lasts until `expires` and returns its id (43
  // base64url characters); sessions expired by `now` are dropped.
  std::string Open(const std::string& tenant, const std::string& account, int64_t now,
                   int64_t expires);
  // The live session with this id; an expired one is dropped.
  std::optional<SiteSession> Find(const std::string& id, int64_t now);
  void Close(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, SiteSession> byDigest_;
};

}  // namespace korvi::dev
