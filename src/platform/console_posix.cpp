// Console stop requests on POSIX: none to watch (Ctrl-C is SIGINT, taken by
// the program's signal handling).
#if !defined(_WIN32)
#include "platform/console.h"

namespace korvi::platform {

void OnConsoleStop(std::function<void()>) {}

}  // namespace korvi::platform
#endif
