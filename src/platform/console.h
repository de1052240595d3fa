// The stop requests of a console: Ctrl-C, Ctrl-Break and the closing of
// the console window on Windows (POSIX delivers those as signals, which a
// server takes through its signal handling, so nothing is watched there).
// Thread-safety: any thread; the callback runs on a thread of the system's.
#pragma once

#include <functional>

namespace korvi::platform {

// From now on, each console stop request calls `onStop` (which must return
// soon) in place of ending the process; an empty function restores the
// system's handling. On a close of the console the process ends when the
// main thread returns or after the few seconds the system grants.
// Nothing on POSIX.
void OnConsoleStop(std::function<void()> onStop);

}  // namespace korvi::platform
