// UTF-8 validation of whole texts: the one check in front of the fast reader
// and the writer's repair. On Linux and macOS it is simdjson's; where simdjson
// is not built (Windows) it is our own, which skips ASCII 16 bytes at a time
// with SSE2 and checks each multi-byte sequence byte by byte.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>

namespace korvi::json {

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no cut sequence.
bool ValidUtf8(const char* data, std::size_t size);

// Our own check, built everywhere so that it is tested against simdjson's.
bool ValidUtf8Sse2(const char* data, std::size_t size);

}  // namespace korvi::json
