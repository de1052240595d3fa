// Base64 decoding against a reference of the documented rules, written
// differently (line breaks dropped first, then whole groups of four): the
// same bytes on success, the same "illegal base64 data at input byte N"
// otherwise, N included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/workspace.h"

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Outcome {
  bool ok = false;
  std::string bytes;
  std::size_t offset = 0;  // of the error
};

Outcome Error(std::size_t offset) { return {false, {}, offset}; }

// One attempt: with padding ("=" completes the last group of two or three
// characters and nothing may follow it) or without (a last group of two or
// three characters stands alone). CR and LF count for the offsets only.
Outcome Reference(std::string_view in, bool padded) {
  struct Kept {
    char c;
    std::size_t at;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i] != '\r' && in[i] != '\n') kept.push_back({in[i], i});

  Outcome out{true, {}, 0};
  for (std::size_t g = 0; g < kept.size(); g += 4) {
    int v[4] = {0, 0, 0, 0};
    std::size_t n = 0;  // characters of the group
    for (; n < 4 && g + n < kept.size(); ++n) {
      const Kept k = kept[g + n];
      const int s = Sextet(k.c);
      if (s >= 0) {
        v[n] = s;
        continue;
      }
      if (!padded || k.c != '=' || n < 2) return Error(k.at);
      // Padding after two characters needs a second "=".
      std::size_t next = g + n + 1;
      if (n == 2) {
        if (next == kept.size()) return Error(in.size());
        if (kept[next].c != '=') return Error(kept[next].at - 1);
        ++next;
      }
      if (next < kept.size()) return Error(kept[next].at);
      break;
    }
    if (n < 4 && g + n == kept.size()) {  // the input ended inside the group
      if (n == 1 || padded) return Error(in.size() - n);
    }
    const std::uint32_t val =
        static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    const char b[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                       static_cast<char>(val)};
    out.bytes.append(b, n - 1);
    if (n < 4) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Outcome want = Reference(in, true);
  if (!want.ok) want = Reference(in, false);
  auto got = korvi::workspace::DecodeBase64(in);
  if (want.ok && got && *got == want.bytes) return 0;
  const std::string wantText =
      want.ok ? "ok" : "illegal base64 data at input byte " + std::to_string(want.offset);
  if (!want.ok && !got && got.error().message == wantText) return 0;
  std::fprintf(stderr, "want %s (%zu bytes), got %s\ninput: %.*s\n", wantText.c_str(),
               want.bytes.size(), got ? "ok" : got.error().message.c_str(),
               static_cast<int>(in.size()), in.data());
  std::abort();
}
