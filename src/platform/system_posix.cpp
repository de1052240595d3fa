// Standard streams, memory, threads, library loading, time, arguments and
// environment on POSIX; the Linux-only tuning as platform/tuning.h says.
#if !defined(_WIN32)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/tuning.h"

#if KORVI_GLIBC_TUNED
#include <malloc.h>
#endif

#include "platform/args.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "platform/stdio.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace korvi::platform {

// Standard streams.

void SetBinary(int) {}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void WidenPipe([[maybe_unused]] int fd, [[maybe_unused]] std::size_t bytes) {
#if KORVI_LINUX_TUNED
  [[maybe_unused]] const int ignored = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#endif
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) {
    // macOS refuses more than OPEN_MAX for an unlimited hard limit.
    r.rlim_cur = 10240;
    [[maybe_unused]] const int ignored = ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

int ReadSome(int fd, char* buf, std::size_t n, std::size_t& got) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    got = static_cast<std::size_t>(r);
    return 0;
  }
}

int WriteSome(int fd, std::string_view data, std::size_t& wrote) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    wrote = static_cast<std::size_t>(n);
    return 0;
  }
}

bool WaitReadable(int fd, int ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;  // input (or an error the read reports)
  }
}

// Memory.

char* BufferAlloc(std::size_t size) {
#if KORVI_LINUX_TUNED
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();  // out of memory, as with any other allocation
#else
  void* p = ::malloc(size);
  if (p == nullptr) abort();
#endif
  return static_cast<char*>(p);
}

char* BufferResize(char* p, [[maybe_unused]] std::size_t oldSize, std::size_t newSize) {
#if KORVI_LINUX_TUNED
  void* q = ::mremap(p, oldSize, newSize, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) abort();
#else
  void* q = ::realloc(p, newSize);
  if (q == nullptr) abort();
#endif
  return static_cast<char*>(q);
}

void BufferFree(char* p, [[maybe_unused]] std::size_t size) {
#if KORVI_LINUX_TUNED
  if (p != nullptr) ::munmap(p, size);
#else
  ::free(p);
#endif
}

void AdviseHugePages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if KORVI_LINUX_TUNED
  constexpr std::uintptr_t kPage = 4096;
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

void TuneAllocator() {
#if KORVI_GLIBC_TUNED
  // One arena serves every thread (per-thread caches keep small allocations
  // off its lock), so a block freed by one worker is reused by the next
  // request on any thread and freed memory cannot pile up per thread.
  // Blocks up to 32 MiB (file texts, message strings) come from the heap
  // and stay there between requests: on a virtual machine a fresh page
  // costs far more than a reused one. The server gives the heap back once
  // input pauses (GiveBackMemory); only larger blocks are mapped on their
  // own.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void GiveBackMemory() {
#if KORVI_GLIBC_TUNED
  ::malloc_trim(0);
#endif
}

// Threads.

struct Thread::Impl {
  pthread_t id{};
};

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Join();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Thread::~Thread() { Join(); }

int Thread::Start(std::function<void()> body, std::size_t stack) {
  Join();
  auto impl = std::make_unique<Impl>();
  // The thread owns its body, so that it may outlive this object (Detach).
  auto run = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return err;
  int err = ::pthread_attr_setstacksize(&attr, stack);
  if (err == 0) {
    err = ::pthread_create(
        &impl->id, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
          (*f)();
          return nullptr;
        },
        run.get());
  }
  ::pthread_attr_destroy(&attr);
  if (err != 0) return err;
  static_cast<void>(run.release());  // now the thread's
  impl_ = std::move(impl);
  return 0;
}

void Thread::Join() {
  if (impl_ == nullptr) return;
  ::pthread_join(impl_->id, nullptr);
  impl_.reset();
}

void Thread::Detach() {
  if (impl_ == nullptr) return;
  ::pthread_detach(impl_->id);
  impl_.reset();
}

// Libraries.

Result<Library> OpenLibrary(const char* name) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(why != nullptr ? why : "cannot open");
  }
  return lib;
}

Result<void*> FindSymbol(Library lib, const char* symbol) {
  ::dlerror();
  void* sym = ::dlsym(lib, symbol);
  if (sym == nullptr) {
    const char* why = ::dlerror();
    return Fail(why != nullptr ? why : std::string(symbol) + ": undefined symbol");
  }
  return sym;
}

void CloseLibrary(Library lib) {
  if (lib != nullptr) ::dlclose(lib);
}

// Time.

std::int64_t Now() { return static_cast<std::int64_t>(::time(nullptr)); }

LocalTime ToLocal(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) ::gmtime_r(&t, &tm);
  LocalTime out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  out.utcOffset = tm.tm_gmtoff;
  return out;
}

// Arguments and environment.

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace korvi::platform
#endif
