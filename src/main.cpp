// The program entry: the allocator's settings, then the start-up sequence.
#include "app/app.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  korvi::platform::TuneAllocator();
  return korvi::app::Main(argc, argv);
}
