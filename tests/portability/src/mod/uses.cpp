// Fixture of the portability check: mremap in a comment does not count.
#include <malloc.h>
#include <sys/mman.h>
#  include <linux/fs.h>
#include <windows.h>
#include "json/json.h"
#if defined(_WIN32) || __APPLE__  // __linux__ in a comment does not count
#endif
#ifdef _MSC_VER_LIKE
#endif

/* getdents64 in a block comment
   O_PATH on its next line */
void Uses() {
  mallopt(1, 2);  // malloc_trim here is a comment
  ::mremap(nullptr, 0, 0, 0);
  x.st_mtim.tv_sec = 0;
  int remapped = 0;  // a longer name holding one is no use
  HANDLE h = INVALID_HANDLE_VALUE;
  st_mtime = getdents64_count;
  MoveFileExW(a, b, 0); /* a */ ::fcntl(fd, F_SETPIPE_SZ, 1);
}
