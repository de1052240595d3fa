// Error texts on Windows: FormatMessageW in the system's language, as UTF-8;
// and the conversions of win32.h.
#if defined(_WIN32)
#include <windows.h>

#include "platform/error.h"
#include "platform/win32.h"

namespace korvi::platform {
namespace win32 {

// Two calls: the first, with no buffer, returns the number of UTF-16 units; the second fills a
// string of exactly that size. Empty input returns at once, since a zero length makes the sizing
// call fail.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The UTF-8 counterpart of Widen, sized by the same two calls.
std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// Forward slashes become backslashes, then the "\\?\" prefix lets names beyond 260 characters
// reach the system: "\\srv\share\f" becomes "\\?\UNC\srv\share\f" and "C:\f" becomes "\\?\C:\f";
// prefixed, relative and "C:f" paths get no prefix.
std::wstring SysPath(std::string_view path) {
  std::wstring w = Widen(path);
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  if (w.starts_with(L"\\\\?\\")) return w;
  if (w.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + w.substr(2);
  if (w.size() >= 3 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  return w;
}

// Folds two codes into the names of error.h, so a missing directory on the way reads as kNotFound
// and ERROR_FILE_EXISTS as kExists.
int LastError() {
  const DWORD err = ::GetLastError();
  switch (err) {
    case ERROR_PATH_NOT_FOUND:
      return kNotFound;
    case ERROR_FILE_EXISTS:
      return kExists;
    default:
      return static_cast<int>(err);
  }
}

}  // namespace win32

int LastError() { return win32::LastError(); }

// FormatMessageW allocates the text itself, hence the pointer-to-pointer cast and the LocalFree
// only after narrowing, since w views that buffer. Trailing CR, LF, spaces and periods are cut so
// the text can end a "<op> <path>: <reason>" line.
std::string ErrorText(int err) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(err);
  std::wstring_view w(text, n);
  while (!w.empty() &&
         (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
    w.remove_suffix(1);
  std::string out = win32::Narrow(w);
  ::LocalFree(text);
  return out;
}

}  // namespace korvi::platform
#endif
