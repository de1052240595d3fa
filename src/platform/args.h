// The program's arguments and environment as UTF-8 text (on Windows from
// GetCommandLineW and _wgetenv, so names and passwords beyond the ANSI code
// page come through).
// Thread-safety: any thread; the environment is not changed while serving.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvi::platform {

// The arguments after the program name.
std::vector<std::string> Arguments(int argc, char** argv);
// The value of an environment variable; nothing when it is not set.
std::optional<std::string> GetEnv(const char* name);

}  // namespace korvi::platform
