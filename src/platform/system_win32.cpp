// Standard streams, memory, threads, library loading, time, arguments and
// environment on Windows. poll does not work on pipes there: the idle wait
// looks at a pipe with PeekNamedPipe.
#if defined(_WIN32)
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "platform/args.h"
#include "platform/error.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "platform/stdio.h"
#include "platform/thread.h"
#include "platform/time.h"
#include "platform/win32.h"

namespace korvi::platform {
namespace {

// Turns a C runtime descriptor into the system handle that every stream call below works on.
HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

// Standard streams.

void SetBinary(int fd) { ::_setmode(fd, _O_BINARY); }

// GetConsoleMode succeeds only on a console handle, so a pipe, a file or the null device gives
// false.
bool IsTerminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(HandleOf(fd), &mode) != 0;
}
void WidenPipe(int, std::size_t) {}
void IgnoreBrokenPipe() {}
void RaiseOpenFileLimit() {}

int ReadSome(int fd, char* buf, std::size_t n, std::size_t& got) {
  DWORD r = 0;
  // ReadFile takes a DWORD count, so a request is capped at 1 GiB; a caller asking for more just
  // gets a shorter read.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(HandleOf(fd), buf, want, &r, nullptr)) {
    const int err = win32::LastError();
    // A pipe whose writer has closed, or the end of a handle, is reported as end of input (got 0,
    // no error), as read returns 0 on POSIX.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) {
      got = 0;
      return 0;
    }
    return err;
  }
  got = r;
  return 0;
}

int WriteSome(int fd, std::string_view data, std::size_t& wrote) {
  DWORD n = 0;
  // Same 1 GiB cap as ReadSome; whatever is not written is left to the caller through `wrote`.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
  if (!::WriteFile(HandleOf(fd), data.data(), want, &n, nullptr)) return win32::LastError();
  wrote = n;
  return 0;
}

bool WaitReadable(int fd, int ms) {
  const HANDLE h = HandleOf(fd);
  // Only pipes are watched; for any other kind of handle the following read does the waiting.
  if (::GetFileType(h) != FILE_TYPE_PIPE) return true;
  // Polls until a deadline, sleeping at most 5 ms at a time; with ms 12 it sleeps 5, 5 and 2, then
  // returns false if the pipe is still empty.
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(ms);
  for (;;) {
    DWORD avail = 0;
    // Peeking fails once the writer has gone; true lets the next read report the end or the error.
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return true;  // the end
    if (avail > 0) return true;
    const ULONGLONG now = ::GetTickCount64();
    if (now >= until) return false;
    ::Sleep(static_cast<DWORD>(std::min<ULONGLONG>(until - now, 5)));
  }
}

// Memory: plain allocations; the hints and the allocator's settings are
// Linux tuning.

char* BufferAlloc(std::size_t size) {
  // A failed allocation aborts, so callers never see null; the size arguments of resize and free
  // are not needed because malloc tracks sizes itself.
  void* p = std::malloc(size);
  if (p == nullptr) std::abort();
  return static_cast<char*>(p);
}
char* BufferResize(char* p, std::size_t, std::size_t newSize) {
  void* q = std::realloc(p, newSize);
  if (q == nullptr) std::abort();
  return static_cast<char*>(q);
}
void BufferFree(char* p, std::size_t) { std::free(p); }
void AdviseHugePages(void*, std::size_t) {}
void TuneAllocator() {}
void GiveBackMemory() {}

// Threads.

struct Thread::Impl {
  // The handle from _beginthreadex, owned here until Join or Detach closes it.
  HANDLE handle = nullptr;
};

Thread::Thread() = default;
Thread::Thread(Thread&&) noexcept = default;
// A thread this object still runs is joined before the other's is taken over, so no running thread
// is left without an owner.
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
  auto fn = std::make_unique<std::function<void()>>(std::move(body));
  // The thread takes ownership of the heap-allocated body and deletes it when the body returns.
  const auto run = [](void* arg) -> unsigned {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    (*f)();
    return 0;
  };
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes `stack` the reserved stack size, not the initially
  // committed one.
  const uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stack), run, fn.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) return win32::LastError();
  // Released only after the thread exists; on failure fn still frees the body.
  static_cast<void>(fn.release());  // now the thread's
  impl->handle = reinterpret_cast<HANDLE>(h);
  impl_ = std::move(impl);
  return 0;
}

// Waits for the thread, closes its handle and resets impl_, so a second Join or the destructor
// does nothing.
void Thread::Join() {
  if (impl_ == nullptr) return;
  ::WaitForSingleObject(impl_->handle, INFINITE);
  ::CloseHandle(impl_->handle);
  impl_.reset();
}

void Thread::Detach() {
  if (impl_ == nullptr) return;
  ::CloseHandle(impl_->handle);
  impl_.reset();
}

// Libraries.

Result<Library> OpenLibrary(const char* name) {
  // The UTF-8 name is widened for LoadLibraryW; a failure carries the system's error text.
  HMODULE lib = ::LoadLibraryW(win32::Widen(name).c_str());
  if (lib == nullptr) return Fail(ErrorText(win32::LastError()));
  return reinterpret_cast<Library>(lib);
}

Result<void*> FindSymbol(Library lib, const char* symbol) {
  // GetProcAddress takes a narrow name, so the symbol is passed as it is.
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(lib), symbol);
  if (p == nullptr) return Fail(std::string(symbol) + ": " + ErrorText(win32::LastError()));
  return reinterpret_cast<void*>(p);
}

void CloseLibrary(Library lib) {
  if (lib != nullptr) ::FreeLibrary(static_cast<HMODULE>(lib));
}

// Time.

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

LocalTime ToLocal(std::int64_t seconds) {
  const auto toFile = [](std::int64_t s) {
    const std::uint64_t t = static_cast<std::uint64_t>(s + 11644473600LL) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
  };
  // The seconds become a FILETIME, then a UTC calendar time, then local time; a failed first step
  // returns the default LocalTime.
  const FILETIME ft = toFile(seconds);
  SYSTEMTIME utc{}, local{};
  LocalTime out;
  if (!::FileTimeToSystemTime(&ft, &utc)) return out;
  // When the local zone cannot be applied the UTC time stands, and the offset comes out 0.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  FILETIME lft{};
  if (::SystemTimeToFileTime(&local, &lft)) {
    const auto ticks = [](const FILETIME& f) {
      return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) |
                                       f.dwLowDateTime);
    };
    // FILETIME counts 100-nanosecond intervals, so the local minus UTC difference divided by
    // 10000000 is the offset in seconds; a zone two hours east gives 7200.
    out.utcOffset = static_cast<long>((ticks(lft) - ticks(ft)) / 10000000LL);
  }
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  out.weekday = local.wDayOfWeek;
  return out;
}

// Arguments and environment.

std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  // argc and argv are ignored: the wide command line is parsed again so that arguments arrive as
  // UTF-8; starting at 1 skips the program name, as on POSIX, and a failed parse gives an empty
  // list.
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (argv == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::optional<std::string> GetEnv(const char* name) {
  // Reads the wide environment so that values outside the code page arrive intact, narrowed to
  // UTF-8.
  const wchar_t* v = ::_wgetenv(win32::Widen(name).c_str());
  if (v == nullptr) return std::nullopt;
  return win32::Narrow(v);
}

}  // namespace korvi::platform
#endif
