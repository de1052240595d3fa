#include <malloc.h>

#include "app/app.h"

int main(int argc, char** argv) {
  // Memory: large blocks (line buffers, file texts, long replies) are mapped
  // on their own and given back to the system when freed, and a few arenas
  // serve every worker, so freed memory cannot pile up per thread.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  mallopt(M_ARENA_MAX, 4);
  return korvi::app::Main(argc, argv);
}
