#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // Memory: one arena serves every thread (per-thread caches keep small
  // allocations off its lock), so a block freed by one worker is reused by
  // the next request on any thread and freed memory cannot pile up per
  // thread. Blocks up to 32 MiB (file texts, message strings) come from the
  // heap and stay there between requests: on a virtual machine a fresh page
  // costs far more than a reused one. The server gives the heap back once
  // input pauses (malloc_trim); only larger blocks are mapped on their own.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 1);
  return korvi::app::Main(argc, argv);
}
