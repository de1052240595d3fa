// The checks an HTTP request passes before any method runs: host names,
// media types, the bearer token, the Mcp-Name header's encodings; random
// tokens and session ids; error bodies.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/text.h"
#include "mcp/http_internal.h"
#include "mcp/http_transport.h"
#include "mcp/jsonrpc.h"

namespace korvi::mcp {
namespace {

// Lowercases ASCII letters only; the cast to unsigned char keeps bytes above 0x7F from reaching
// std::tolower as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The media type of one entry of a header, without its parameters.
std::string MediaType(std::string_view entry) {
  // Everything from the first ';' on is dropped before trimming and lowercasing, so
  // "Application/JSON; charset=utf-8" gives "application/json"; with no ';' the whole entry is
  // kept.
  return Lower(TrimAscii(entry.substr(0, entry.find(';'))));
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Each digit adds six bits to acc, and a byte is emitted once eight are waiting: for "TWE=" the
// digits 19, 22 and 4 yield 77 and 97, that is "Ma". Empty input decodes to an empty string.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '=') {
      // Padding is allowed only in the last two positions, so "A===" is refused at its second
      // character.
      if (i + 2 < s.size() || ++pad > 2) return std::nullopt;
      continue;
    }
    if (pad) return std::nullopt;
    const int d = Base64Digit(s[i]);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h == "::1" || h == "[::1]") return true;
  // The address form is judged by its characters alone: "127." followed only by digits and dots.
  return h.starts_with("127.") && h.find_first_not_of("0123456789.") == std::string::npos;
}

// 32 random bytes, so 64 hex characters.
std::string GeneratedToken() { return http::RandomHex(32); }

namespace http {

std::string HostName(std::string_view authority) {
  authority = TrimAscii(authority);
  if (authority.starts_with('[')) {
    const auto end = authority.find(']');
    // The length is end - 1 because the copy starts after '[', so "[::1]:8080" gives "::1";
    // without ']' everything after '[' is kept.
    return Lower(authority.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  const auto colon = authority.find(':');
  // A port is cut only when there is exactly one colon, so an unbracketed IPv6 address such as
  // "::1" stays whole.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return Lower(authority);
}

bool Accepts(std::string_view accept, std::string_view type) {
  const std::string want = Lower(type);
  const std::string family = want.substr(0, want.find('/')) + "/*";
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const std::string entry = MediaType(accept.substr(0, comma));
    if (entry == want || entry == family || entry == "*/*") return true;
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

bool IsJson(std::string_view contentType) { return MediaType(contentType) == "application/json"; }

bool SameAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer one is looked at whatever the contents.
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths are marked unequal up front, since the loop reads missing bytes as zero and
  // "ab" would otherwise match "ab\0".
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string> HeaderValue(std::string_view raw) {
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length check keeps the two markers from overlapping: "=?base64?=" starts and ends with
  // them but is only 10 bytes, so it is returned as written.
  if (raw.size() >= kOpen.size() + kClose.size() && raw.starts_with(kOpen) &&
      raw.ends_with(kClose)) {
    return DecodeBase64(raw.substr(kOpen.size(), raw.size() - kOpen.size() - kClose.size()));
  }
  return std::string(raw);
}

std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string out;
  out.reserve(bytes * 2);
  // One 32-bit draw serves four output bytes, low byte first; when bytes is not a multiple of four
  // the last draw is only partly used.
  for (std::size_t i = 0; i < bytes; i += 4) {
    std::uint32_t word = source();
    for (std::size_t j = 0; j < 4 && i + j < bytes; ++j, word >>= 8) {
      out.push_back(kHex[(word >> 4) & 0xF]);
      out.push_back(kHex[word & 0xF]);
    }
  }
  return out;
}

std::string ErrorBody(int code, const std::string& message) {
  return rpc::ErrorText("", rpc::Error{code, message});
}

}  // namespace http
}  // namespace korvi::mcp
