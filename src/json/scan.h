// Byte scans shared by the reader and the writer: find the next byte of a
// class in 16-byte steps. Internal to the json module.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvi::json::scan {

// Bytes per step of the scans below.
inline constexpr std::size_t kBlock = 16;

// The first byte in [p, end) that is '"', '\\' or a control byte (< 0x20);
// with kCopy, the bytes before it are copied to `d`, in whole blocks: up to
// kBlock - 1 bytes past the copied run may be overwritten.
template <bool kCopy>
inline const char* ScanStringEnd(const char* p, const char* end, char* d) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i ctrl = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                     _mm_cmplt_epi8(_mm_xor_si128(v, bias), ctrl));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
    if constexpr (kCopy) d += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if constexpr (kCopy) *d++ = static_cast<char>(c);
  }
  return end;
}

inline const char* StringEnd(const char* p, const char* end) {
  return ScanStringEnd<false>(p, end, nullptr);
}
inline const char* CopyToStringEnd(const char* p, const char* end, char* d) {
  return ScanStringEnd<true>(p, end, d);
}

#if defined(__SSE2__)
// The bytes of `v` that a JSON string written by this module cannot copy as
// is, as a bit mask: a control byte, '"', '\\', '<', '>', '&' or a byte of
// 0x80 and above (which may start U+2028, U+2029 or invalid UTF-8).
inline int EscapeMask(__m128i v) {
  // Signed compare: bytes >= 0x80 are negative, so they count as < 0x20.
  __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(hit);
}
#endif

// The first byte in [p, end) that EscapeMask flags.
inline const char* NeedsEscape(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const int mask = EscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return p;
  }
  return end;
}

}  // namespace korvi::json::scan
