// Tokens, credentials and the digests the store keeps, over the system's
// cryptography (platform/crypto.h).
#include "auth.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"

namespace korvi::dev {
namespace {

// This is the 64-character URL-safe base64 alphabet, and a character's index is its 6-bit value.
// The encoder and the decoder both rely on that order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!platform::RandomBytes(out.data(), n)) {
    // The process cannot run safely without randomness.
    std::abort();
  }
  return out;
}

// Returns the raw HMAC digest bytes as a string, ready to be base64url-encoded or compared byte
// for byte.
std::string Mac(const std::string& key, const std::string& data) {
  platform::Sha256Digest out = platform::HmacSha256(key, data);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<Account> ParseAccount(const std::string& arg) {
  size_t eq = arg.find('=');
  size_t colon = arg.find(':');
  // The first colon must come before the first '=', so the tenant holds no colon and the user name
  // holds no '=', while the password may hold both. For example, "t:u=p:w=1" gives tenant "t",
  // name "u" and password "p:w=1".
  if (eq == std::string::npos || colon == std::string::npos || colon > eq) {
    // The message quotes only the part before '=', so the password never appears in the error.
    return Fail("account \"" + arg.substr(0, std::min(eq, arg.size())) +
                "\": want tenant:user=password");
  }
  Account a{arg.substr(0, colon), arg.substr(colon + 1, eq - colon - 1), arg.substr(eq + 1)};
  if (a.tenant.empty() || a.name.empty()) {
    return Fail("account \"" + arg.substr(0, eq) + "\": tenant and user must not be empty");
  }
  return a;
}

Result<std::vector<Account>> ParseAccountList(const std::string& list) {
  std::vector<Account> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    // Empty items, from ",," or a trailing comma, are skipped. The first bad entry fails the whole
    // list.
    if (!item.empty()) {
      auto a = ParseAccount(item);
      if (!a) return std::unexpected(a.error());
      out.push_back(*a);
    }
    start = end + 1;
  }
  return out;
}

std::string Base64UrlEncode(const std::string& bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits above the low `bits` shift out of the 32-bit accumulator, which does no harm because at
    // most 13 pending bits are ever read.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3f];
    }
  }
  // The 2 or 4 leftover bits are padded with zeros on the right, and no '=' is added: 1 byte gives
  // 2 characters and 32 bytes give 43.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::optional<std::string> Base64UrlDecode(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // The search covers only the 64 alphabet characters, so the array's terminating NUL is never
    // taken as a digit.
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) return std::nullopt;
    // The mask keeps 24 bits, which is enough for the at most 13 pending bits.
    acc = ((acc << 6) | static_cast<uint32_t>(p - kAlphabet)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero padding of the last character.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// With an empty key, each signer gets its own random key, so a token verifies only with the signer
// that issued it.
TokenSigner::TokenSigner(std::string key, int64_t ttl_seconds, Clock clock)
    : key_(key.empty() ? RandomBytes(32) : std::move(key)),
      ttl_(ttl_seconds),
      clock_(clock ? std::move(clock) : Clock(SystemSeconds)) {}

std::string TokenSigner::Issue(const std::string& tenant, const std::string& account) const {
  // The expiry is absolute Unix seconds: a ttl of 3600 at clock 1000 gives exp 4600.
  nlohmann::json payload{{"tenant", tenant}, {"account", account}, {"exp", Now() + ttl_}};
  std::string head = Base64UrlEncode(payload.dump());
  // The MAC covers the encoded first part, not the JSON itself, so Verify can check the MAC before
  // it decodes or parses anything.
  return head + "." + Base64UrlEncode(Mac(key_, head));
}

std::optional<TokenClaims> TokenSigner::Verify(const std::string& token) const {
  size_t dot = token.find('.');
  // The token must have exactly one dot; a second dot anywhere rejects it.
  if (dot == std::string::npos || token.find('.', dot + 1) != std::string::npos) {
    return std::nullopt;
  }
  std::string head = token.substr(0, dot);
  auto mac = Base64UrlDecode(token.substr(dot + 1));
  if (!mac || !platform::SameBytes(*mac, Mac(key_, head))) return std::nullopt;
  auto raw = Base64UrlDecode(head);
  if (!raw) return std::nullopt;
  // Parsing with exceptions off turns malformed text into a discarded value, which then fails the
  // is_object check.
  auto payload = nlohmann::json::parse(*raw, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  auto t = payload.find("tenant"), a = payload.find("account"), e = payload.find("exp");
  if (t == payload.end() || !t->is_string() || a == payload.end() || !a->is_string() ||
      e == payload.end() || !e->is_number_integer()) {
    return std::nullopt;
  }
  TokenClaims claims{t->get<std::string>(), a->get<std::string>(), e->get<int64_t>()};
  // The token is rejected at its expiry second itself: Now() equal to exp already fails.
  if (claims.exp <= Now()) return std::nullopt;
  return claims;
}

std::optional<Account> CheckLogin(const std::vector<Account>& accounts, const std::string& username,
                                  const std::string& password) {
  // Compare digests so that the time taken does not depend on where texts differ.
  std::string user_digest = Sha256Hex(username), pass_digest = Sha256Hex(password);
  std::optional<Account> found;
  for (const auto& a : accounts) {
    // Every account is compared in full with no early exit, so the time taken does not show which
    // account matched. When accounts are duplicated, the first match wins.
    bool user_ok = platform::SameBytes(user_digest, Sha256Hex(a.tenant + ":" + a.name));
    bool pass_ok = platform::SameBytes(pass_digest, Sha256Hex(a.password));
    if (user_ok && pass_ok && !found) found = a;
  }
  return found;
}

// 32 random bytes encode to 43 base64url characters after the "kvc_" prefix.
std::string NewCredential() { return "kvc_" + Base64UrlEncode(RandomBytes(32)); }

std::string Sha256Hex(const std::string& text) {
  platform::Sha256Digest digest = platform::Sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // Each byte gives two hex digits, high nibble first, so 0x0f becomes "0f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace korvi::dev
