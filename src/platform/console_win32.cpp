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

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::function<void()> onStop;
  {
    std::lock_guard lock(console_stop_mutex);
    onStop = console_stop;
  }
  if (!onStop) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      onStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends when this returns: wait here for the main thread
      // to finish its stop (the system ends the process after its grace
      // period in any case).
      onStop();
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void OnConsoleStop(std::function<void()> onStop) {
  const bool on = static_cast<bool>(onStop);
  {
    std::lock_guard lock(console_stop_mutex);
    console_stop = std::move(onStop);
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, on ? TRUE : FALSE);
}

}  // namespace korvi::platform
#endif
