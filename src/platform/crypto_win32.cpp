// SHA-256, HMAC-SHA256 and random bytes from CNG (bcrypt.dll). The two
// algorithm providers are opened once and shared: CNG allows one provider
// handle to make hashes on many threads at once.
#if defined(_WIN32)
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>
#include <cstdlib>

#include "platform/crypto.h"

namespace korvi::platform {
namespace {

bool Ok(NTSTATUS s) { return s >= 0; }

BCRYPT_ALG_HANDLE OpenProvider(ULONG flags) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!Ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, flags))) {
    std::abort();
  }
  return alg;
}

// One digest over `data`, keyed when `alg` is the HMAC provider.
Sha256Digest Digest(BCRYPT_ALG_HANDLE alg, std::string_view key, std::string_view data) {
  Sha256Digest out{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash object lives in memory CNG allocates itself (no object buffer).
  auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  bool ok = Ok(BCryptCreateHash(alg, &hash, nullptr, 0, key.empty() ? nullptr : k,
                                static_cast<ULONG>(key.size()), 0));
  const char* p = data.data();
  std::size_t left = data.size();
  while (ok && left > 0) {
    ULONG chunk = left > ULONG_MAX / 2 ? ULONG_MAX / 2 : static_cast<ULONG>(left);
    ok = Ok(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(p)), chunk, 0));
    p += chunk;
    left -= chunk;
  }
  ok = ok && Ok(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  if (hash) BCryptDestroyHash(hash);
  if (!ok) std::abort();
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) {
  static const BCRYPT_ALG_HANDLE alg = OpenProvider(0);
  return Digest(alg, {}, data);
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  static const BCRYPT_ALG_HANDLE alg = OpenProvider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return Digest(alg, key, data);
}

bool RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<PUCHAR>(out);
  while (n > 0) {
    ULONG chunk = n > ULONG_MAX / 2 ? ULONG_MAX / 2 : static_cast<ULONG>(n);
    if (!Ok(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace korvi::platform
#endif
