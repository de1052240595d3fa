// Whether the Linux-only tuning is on: getdents64, mremap, huge pages, pipe
// widening and glibc's allocator settings. A build with the CMake option
// KORVI_LINUX_TUNING off takes, on Linux, the plain POSIX path that macOS
// and the other systems take, so that path is built and tested here.
// Internal to the platform layer.
#pragma once

#if defined(__linux__) && !defined(KORVI_NO_LINUX_TUNING)
#define KORVI_LINUX_TUNED 1
#else
#define KORVI_LINUX_TUNED 0
#endif

#if KORVI_LINUX_TUNED && defined(__GLIBC__)
#define KORVI_GLIBC_TUNED 1
#else
#define KORVI_GLIBC_TUNED 0
#endif
