// Confines the writes of a fuzz target that runs the real tool server: a
// message can move the template root anywhere (configure), so the process
// may only create, change or remove files below the scratch directory and
// the directories named on its command line (corpus, -artifact_prefix: give
// one, or a crash cannot be saved). Linux Landlock; the target refuses to
// run without it.
#pragma once

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Older system headers lack the newest right; the kernel knows it by value.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace korvi::fuzz {

inline void AllowWritesBelow(int ruleset, const std::string& dir, std::uint64_t rights) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = ::open(dir.c_str(), O_PATH | O_CLOEXEC);
  if (rule.parent_fd < 0) return;
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    std::perror("landlock_add_rule");
    std::abort();
  }
  ::close(rule.parent_fd);
}

inline void ConfineWrites(int argc, char** argv, const std::string& scratch) {
  const std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                               LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                               LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                               LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                               LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                               LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = rights;
  const int ruleset =
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset < 0) {
    std::perror("this target needs Landlock to confine its writes");
    std::abort();
  }
  AllowWritesBelow(ruleset, scratch, rights);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("-")) {
      // Only -artifact_prefix=dir/ and -exact_artifact_path=dir/file name
      // places to write; their directory must be named with a "/".
      if (!arg.starts_with("-artifact_prefix=") && !arg.starts_with("-exact_artifact_path="))
        continue;
      arg = arg.substr(arg.find('=') + 1);
      const auto slash = arg.rfind('/');
      if (slash == std::string::npos) continue;
      arg = arg.substr(0, slash + 1);
    }
    AllowWritesBelow(ruleset, arg, rights);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    std::perror("landlock_restrict_self");
    std::abort();
  }
  ::close(ruleset);
}

}  // namespace korvi::fuzz
