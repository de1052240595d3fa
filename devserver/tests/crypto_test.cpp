// The system's cryptography behind the stand-in: SHA-256 (NIST examples) and
// HMAC-SHA256 (RFC 4231) known answers, random bytes, and the stored forms
// built on them (credential digests, signed tokens), pinned byte for byte so
// that a store or a token made on one system is accepted on another.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth.h"

namespace korvi::dev {
namespace {

// Writes each byte as two lowercase hex digits, high half first: byte 0xab becomes "ab", so a
// 32-byte digest gives 64 characters.
std::string Hex(const platform::Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The cast lets byte values above 127, such as 0xaa, fill the string.
std::string Bytes(std::size_t n, int byte) { return std::string(n, static_cast<char>(byte)); }

TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    std::string data;
    const char* digest;
  };
  // The cases cover empty input, a long single-block message, a million-byte input, and an
  // embedded NUL, kept by the length-taking constructor so the hash sees all 3 bytes.
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  // The size is printed instead of the data, which may be a million bytes or hold a NUL.
  for (const Case& c : cases) EXPECT_EQ(Hex(platform::Sha256(c.data)), c.digest) << c.data.size();
}

TEST(Crypto, HmacSha256KnownAnswers) {
  std::string key4;
  // The key is the 25 bytes 1 through 25.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  struct Case {
    std::string key, data;
    const char* mac;
  };
  const std::vector<Case> cases = {
      {Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Keys longer than the hash's block are hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(platform::HmacSha256(c.key, c.data)), c.mac) << c.key.size() << " " << c.data;
  }
}

TEST(Crypto, RandomBytesDifferEachDraw) {
  std::string a(32, '\0'), b(32, '\0');
  ASSERT_TRUE(platform::RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(platform::RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // An all-zero draw would show the buffer was never filled.
  EXPECT_NE(a, std::string(32, '\0'));
  // A request for zero bytes with no buffer must still succeed.
  EXPECT_TRUE(platform::RandomBytes(nullptr, 0));
}

TEST(Crypto, SameBytesComparesLengthAndEveryByte) {
  EXPECT_TRUE(platform::SameBytes("", ""));
  EXPECT_TRUE(platform::SameBytes(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(platform::SameBytes("abc", "abd"));
  EXPECT_FALSE(platform::SameBytes("abc", "ab"));
  // A trailing NUL counts: equal leading bytes with different lengths compare unequal.
  EXPECT_FALSE(platform::SameBytes(std::string("a\0", 2), "a"));
}

// What the store and the clients keep: equal on every system.
TEST(Crypto, StoredFormsArePortable) {
  EXPECT_EQ(Sha256Hex("acme:alice"),
            "a50389e4b9338744fb0b39ddf6594eec1d5879283eaf4711cee9b9b7babac517");
  const Clock fixed = [] { return int64_t{1700000000}; };
  // The fixed clock and a 3600-second lifetime give exp 1700000000 + 3600 = 1700003600.
  TokenSigner signer("signing key", 3600, fixed);
  const std::string token = signer.Issue("acme", "alice");
  // The token is pinned byte for byte; any change to encoding, field order or signing key changes
  // this text.
  EXPECT_EQ(token,
            "eyJhY2NvdW50IjoiYWxpY2UiLCJleHAiOjE3MDAwMDM2MDAsInRlbmFudCI6ImFjbWUifQ."
            "lV1MPKcoyhpvqS5DNp3f0qYIfd-Mwx1_BXRZov02NOQ");
  auto claims = signer.Verify(token);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->tenant, "acme");
  EXPECT_EQ(claims->account, "alice");
  EXPECT_EQ(claims->exp, 1700003600);

  const std::string credential = NewCredential();
  EXPECT_EQ(credential.substr(0, 4), "kvc_");
  // The prefix "kvc_" is followed by 43 characters.
  EXPECT_EQ(credential.size(), 4u + 43u);
  EXPECT_NE(credential, NewCredential());
}

}  // namespace
}  // namespace korvi::dev
