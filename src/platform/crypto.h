// Cryptography from the operating system for the stand-in business server:
// SHA-256, HMAC-SHA256 and random bytes (OpenSSL's libcrypto on POSIX, CNG
// on Windows). Both sides give the same digests, so credentials stored on
// one system verify on the other. A library of its own (korvi_crypto) that
// only the stand-in links; korvi-mcp takes no cryptography from here.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace korvi::platform {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<unsigned char, kSha256Size>;

// The SHA-256 digest of `data`.
Sha256Digest Sha256(std::string_view data);
// HMAC-SHA256 of `data` under `key` (a key of any length, empty included).
Sha256Digest HmacSha256(std::string_view key, std::string_view data);
// Fills `out` with `n` bytes from the system's secure generator; false when
// the generator fails (the caller cannot go on safely).
bool RandomBytes(void* out, std::size_t n);

// The digest functions abort the process when the system's provider cannot
// be opened: nothing the stand-in does can go on without it, and a working
// system always has it.

// True when `a` and `b` hold the same bytes; the time taken depends on their
// lengths only, not on where they differ.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  const volatile char* pa = a.data();
  const volatile char* pb = b.data();
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(pa[i] ^ pb[i]);
  return diff == 0;
}

}  // namespace korvi::platform
