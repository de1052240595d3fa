// Error texts on POSIX: strerror_r in its GNU or XSI form.
#if !defined(_WIN32)
#include <errno.h>
#include <string.h>

#include "platform/error.h"

namespace korvi::platform {
namespace {

// The GNU form returns the text (maybe a static string), the XSI form an int.
[[maybe_unused]] const char* Pick(const char* text, const char*) { return text; }
[[maybe_unused]] const char* Pick(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }

}  // namespace

int LastError() { return errno; }

std::string ErrorText(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = Pick(::strerror_r(err, buf, sizeof buf), buf);
  return text != nullptr ? std::string(text) : "errno " + std::to_string(err);
}

}  // namespace korvi::platform
#endif
