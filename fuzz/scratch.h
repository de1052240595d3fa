// A scratch directory for the targets that need files, made once per
// process under $KORVI_FUZZ_SCRATCH, else /dev/shm when it exists (no disk
// wear); removed at a normal exit (libFuzzer's own exits skip that).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvi::fuzz {

inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* parent = std::getenv("KORVI_FUZZ_SCRATCH");  // scripts/fuzz.sh removes it
    if (parent == nullptr || *parent == '\0')
      parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(parent) + "/korvi-fuzz-XXXXXX";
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
