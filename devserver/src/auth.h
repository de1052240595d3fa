// Who may call: accounts (user name "tenant:account" and password) that log in
// for signed, expiring bearer tokens, and access credentials (random secrets
// of which only the SHA-256 digest is kept). Thread-safe once built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace korvi::dev {

struct Account {
  std::string tenant;
  std::string name;
  std::string password;
};

// Parses "tenant:account=password"; the password may contain any character.
Result<Account> ParseAccount(const std::string& arg);
// Parses a comma-separated list of such entries (the environment form).
Result<std::vector<Account>> ParseAccountList(const std::string& list);

struct TokenClaims {
  std::string tenant;
  std::string account;
  int64_t exp = 0;
};

// Unix seconds; tests replace it to move time.
using Clock = std::function<int64_t()>;
int64_t SystemSeconds();

class TokenSigner {
 public:
  // An empty key draws 32 random bytes.
  TokenSigner(std::string key, int64_t ttl_seconds, Clock clock);

  // base64url(payload) "." base64url(HMAC-SHA256(key, first part)).
  std::string Issue(const std::string& tenant, const std::string& account) const;
  // The claims of a well-signed, unexpired token; nothing otherwise.
  std::optional<TokenClaims> Verify(const std::string& token) const;
  int64_t Now() const { return clock_(); }
  int64_t Ttl() const { return ttl_; }

 private:
  std::string key_;
  int64_t ttl_;
  Clock clock_;
};

// Checks a user name and password against the accounts in constant time per
// account; returns the matching account.
std::optional<Account> CheckLogin(const std::vector<Account>& accounts, const std::string& username,
                                  const std::string& password);

// A fresh access credential ("kvc_" and 43 base64url characters).
std::string NewCredential();
// Lower-case hex SHA-256 of `text`.
std::string Sha256Hex(const std::string& text);

// The known credential scopes.
inline const std::vector<std::string> kScopes = {"content:read", "content:write", "editor"};

std::string Base64UrlEncode(const std::string& bytes);
std::optional<std::string> Base64UrlDecode(const std::string& text);

}  // namespace korvi::dev
