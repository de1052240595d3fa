// Base64 decoding with the standard alphabet: padded first, then unpadded.
// CR and LF are skipped anywhere; leftover bits in the last character are
// ignored. Errors name the offset in the input at which decoding failed.
#include <array>
#include <cstdint>

#include "workspace/workspace.h"

namespace korvi::workspace {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}

constexpr auto kDecodeMap = MakeDecodeMap();

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Error Corrupt(std::size_t offset) {
  return Error{"illegal base64 data at input byte " + std::to_string(offset)};
}

// Decodes one quantum of up to four characters starting at `si`; appends
// the bytes to `out` and advances `si`. Returns false with `err` set when
// the input is malformed; `done` is set at the end of the input.
bool DecodeQuantum(std::string_view src, std::size_t& si, bool padded, std::string& out, Error& err,
                   bool& done) {
  std::uint8_t buf[4] = {0, 0, 0, 0};
  std::size_t len = 4;
  for (std::size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) {
        done = true;
        return true;
      }
      if (j == 1 || padded) {
        err = Corrupt(si - j);
        return false;
      }
      len = j;
      done = true;
      break;
    }
    const char in = src[si++];
    const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
    if (v != kInvalid) {
      buf[j] = v;
      continue;
    }
    if (IsNewline(in)) {
      --j;  // wraps for j == 0; the loop increment brings it back
      continue;
    }
    if (!padded || in != '=') {
      err = Corrupt(si - 1);
      return false;
    }
    // Padding: only after two or three characters of the quantum.
    if (j < 2) {
      err = Corrupt(si - 1);
      return false;
    }
    if (j == 2) {  // a second "=" must follow, newlines aside
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) {
        err = Corrupt(src.size());
        return false;
      }
      if (src[si] != '=') {
        err = Corrupt(si - 1);
        return false;
      }
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) {
      err = Corrupt(si);  // nothing may follow the padding
      return false;
    }
    len = j;
    done = true;
    break;
  }
  const std::uint32_t val = std::uint32_t{buf[0]} << 18 | std::uint32_t{buf[1]} << 12 |
                            std::uint32_t{buf[2]} << 6 | buf[3];
  const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                         static_cast<char>(val)};
  out.append(bytes, len - 1);
  return true;
}

Result<std::string> Decode(std::string_view in, bool padded) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::size_t si = 0;
  for (bool done = false; !done;) {
    Error err;
    if (!DecodeQuantum(in, si, padded, out, err, done)) return std::unexpected(std::move(err));
  }
  return out;
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view in) {
  if (auto padded = Decode(in, true)) return padded;
  return Decode(in, false);
}

}  // namespace korvi::workspace
