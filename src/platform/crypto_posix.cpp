// SHA-256, HMAC-SHA256 and random bytes from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "platform/crypto.h"

namespace korvi::platform {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  if (!SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data())) {
    std::abort();
  }
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // A null key pointer would mean "reuse the last key": an empty key needs
  // a real address.
  static const char kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len) ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

bool RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // RAND_bytes takes an int count: large requests go in pieces.
  while (n > 0) {
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

}  // namespace korvi::platform
