// Console stop requests on Windows, through SetConsoleCtrlHandler.
#if defined(_WIN32)
#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/console.h"

namespace korvi::platform {
namespace {

std::mutex console_stop_mutex;
std::function<void()> console_stop;

// The callback runs under the lock, so that once OnConsoleStop has replaced
// it, no call of the old one is still under way.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  {
    std::lock_guard lock(console_stop_mutex);
    if (!console_stop) return FALSE;
    console_stop();
  }
  // On a close the process ends when this returns: wait here for the main
  // thread to finish its stop (the system ends the process after its grace
  // period in any case).
  if (event == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

// The handler is added once and stays; without a callback it passes each
// event on to the system's handling.
void OnConsoleStop(std::function<void()> onStop) {
  static const bool added = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  (void)added;
  std::lock_guard lock(console_stop_mutex);
  console_stop = std::move(onStop);
}

}  // namespace korvi::platform
#endif
