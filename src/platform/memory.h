// Memory: the growable buffer of the line reader, huge-page hints and the
// allocator's settings. Linux maps the buffer directly (growing remaps its
// pages instead of copying them) and asks for huge pages; elsewhere these
// are plain allocations and the hints do nothing.
// Thread-safety: any thread; a buffer is used by one thread.
#pragma once

#include <cstddef>

namespace korvi::platform {

// A buffer of `size` bytes; ends the process when memory is exhausted, as
// any other allocation would.
char* BufferAlloc(std::size_t size);
// Grows or shrinks `p` (of `oldSize` bytes) to `newSize`, keeping its bytes.
char* BufferResize(char* p, std::size_t oldSize, std::size_t newSize);
void BufferFree(char* p, std::size_t size);

// Asks for huge pages under a large buffer about to be filled: one fault
// then maps 2 MiB instead of 4 KiB (Linux).
void AdviseHugePages(void* p, std::size_t n);

// The allocator's settings for this server (Linux, glibc): one arena, large
// blocks kept in the heap; set once at start.
void TuneAllocator();
// Hands memory kept by the allocator back to the system (glibc).
void GiveBackMemory();

}  // namespace korvi::platform
