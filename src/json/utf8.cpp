// UTF-8 validation: simdjson's where it is built, else our own SSE2 check.
#include "json/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if KORVI_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace korvi::json {
namespace {

// Checks one multi-byte sequence that starts at p[0] (a byte >= 0x80); returns
// its length, or 0 when it is not well formed.
std::size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

bool ValidUtf8Sse2(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* const end = p + size;
  while (p < end) {
#if defined(__SSE2__)
    // Runs of ASCII, 16 bytes at a time: no byte has its top bit set.
    while (end - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const int mask = _mm_movemask_epi8(block);
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
    if (p == end) break;
#endif
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t len = SequenceLength(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

bool ValidUtf8(const char* data, std::size_t size) {
#if KORVI_HAVE_SIMDJSON
  return simdjson::validate_utf8(data, size);
#else
  return ValidUtf8Sse2(data, size);
#endif
}

}  // namespace korvi::json
