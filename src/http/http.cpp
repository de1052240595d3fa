// The HTTP client's front: checks and escaping shared by both exchanges
// (libcurl on Linux and macOS, WinHTTP on Windows).
#include "http/http.h"

#include <algorithm>
#include <string_view>

#include "http/internal.h"

namespace korvi::http {
namespace internal {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsToken(std::string_view s) {
  // Empty input fails, so an empty method or header name is rejected.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsFieldValue(std::string_view s) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 folds ASCII case, so "Content-Type" matches "content-type".
           return (x | 0x20) == (y | 0x20);
         });
}

}  // namespace internal

namespace {

std::string Escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Only a lower bound: each escaped byte takes three characters.
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The c != 0 test keeps a NUL byte escaped whatever keep holds.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c != 0 && keep.find(ch) != std::string_view::npos);
    if (plain) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble, then the low: byte 0xE9 becomes "%E9", and a space without spaceAsPlus
      // becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

Result<Response> Client::Do(const Request& req, const CancelToken& cancel) const {
  // The platform's Send does the checks and the exchange, under this client's whole-exchange
  // time-out.
  return internal::Send(req, timeout_, cancel);
}

std::string QueryEscape(std::string_view s) { return Escape(s, "-_.~", true); }

std::string PathEscape(std::string_view s) { return Escape(s, "-_.~$&+:=@", false); }

}  // namespace korvi::http
