// A scratch directory for the targets that need files, made once per
// process under /dev/shm when it exists (no disk wear), removed at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvi::fuzz {

inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const bool shm = ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/korvi-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
    static std::string made = tmpl;
    ::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return tmpl;
  }();
  return dir;
}

}  // namespace korvi::fuzz
