#!/usr/bin/env bash
# Lists every use of a Linux-only or a Win32 name or header, or of a macro
# that names a platform, in the sources of both programs (src/, and the
# stand-in's devserver/src/ and devserver/render/) outside src/platform/,
# the one folder that talks to the operating system; exits 1 when there is
# one. Test code is not checked (its helpers choose by platform).
# Comments do not count. What macOS and Windows lack (mremap, getdents64,
# O_PATH, <malloc.h>, ...), what only Windows has (<windows.h>, wide calls,
# WinHTTP, ...) and every choice by platform (#if defined(_WIN32),
# __APPLE__, ...) belongs behind src/platform/.
#   scripts/portability-check.sh [folder...]   default: src devserver/src devserver/render
set -euo pipefail
cd "$(dirname "$0")/.."
folders=("$@")
((${#folders[@]})) || folders=(src devserver/src devserver/render)

# Calls, constants and members that only Linux (glibc) has.
linux_names=(
  mremap getdents64 O_PATH O_TMPFILE F_SETPIPE_SZ F_GETPIPE_SZ MADV_HUGEPAGE MADV_NOHUGEPAGE
  mallopt malloc_trim malloc_usable_size M_ARENA_MAX M_MMAP_THRESHOLD M_TRIM_THRESHOLD
  st_mtim st_atim st_ctim strerror_r sendfile splice copy_file_range renameat2 statx
  pipe2 dup3 accept4 epoll_create1 epoll_ctl epoll_wait inotify_init1 eventfd signalfd
  timerfd_create memfd_create fallocate syncfs prctl gettid SOCK_CLOEXEC SOCK_NONBLOCK
  MSG_NOSIGNAL posix_fadvise syscall program_invocation_name
)
# Headers that only Linux has (a trailing / means the whole folder).
linux_headers=(
  linux/ asm/ malloc.h sys/sendfile.h sys/epoll.h sys/inotify.h sys/eventfd.h sys/signalfd.h
  sys/timerfd.h sys/prctl.h sys/syscall.h sys/vfs.h sys/statfs.h mntent.h
)
# Win32 names and headers.
win32_names=(
  HANDLE INVALID_HANDLE_VALUE DWORD WCHAR LPCWSTR LPWSTR BOOL WINAPI __declspec
  GetLastError FormatMessageW MultiByteToWideChar WideCharToMultiByte CreateFileW MoveFileExW
  FindFirstFileExW FindNextFileW GetFileAttributesExW GetCommandLineW CommandLineToArgvW
  CompareStringOrdinal LoadLibraryW LoadLibraryExW GetProcAddress PeekNamedPipe
  _wopen _wfopen _wgetenv _wstat _setmode _O_BINARY _fileno
)
# Macros that tell one platform from another.
platform_macros=(
  _WIN32 _WIN64 __APPLE__ __MACH__ __linux__ __linux __gnu_linux__ _MSC_VER __MINGW32__
  __MINGW64__ __CYGWIN__ __FreeBSD__ __NetBSD__ __OpenBSD__ __DragonFly__ __unix__ __unix __sun
  _AIX __ANDROID__ __EMSCRIPTEN__
)
win32_headers=(
  windows.h winhttp.h winsock2.h ws2tcpip.h io.h direct.h shellapi.h shlobj.h processthreadsapi.h
)

join() {
  local IFS='|'
  echo "$*"
}
names_re="(^|[^A-Za-z0-9_])($(join "${linux_names[@]}" "${win32_names[@]}" "${platform_macros[@]}"))([^A-Za-z0-9_]|$)"
headers="${linux_headers[*]} ${win32_headers[*]}"
headers_re="^[[:space:]]*#[[:space:]]*include[[:space:]]*<($(join ${headers//./\\.}))"

mapfile -t files < <(find "${folders[@]}" -path '*src/platform' -prune -o \
                       -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
if ((${#files[@]} == 0)); then
  echo "portability: no sources in ${folders[*]}"
  exit 0
fi
# Each line without its // comment (and without the lines of a /* */ block)
# is matched; a hit prints as file:line: text.
found=$(awk -v names="$names_re" -v headers="$headers_re" '
  FNR == 1 { block = 0 }
  {
    line = $0
    if (block) { if (line ~ /\*\//) { sub(/.*\*\//, "", line); block = 0 } else next }
    gsub(/\/\*.*\*\//, "", line)
    if (line ~ /\/\*/) { sub(/\/\*.*/, "", line); block = 1 }
    sub(/\/\/.*/, "", line)
    if (line ~ headers || line ~ names) print FILENAME ":" FNR ": " $0
  }' "${files[@]}")
if [ -n "$found" ]; then
  echo "portability: Linux-only or Win32 names or platform macros outside src/platform/:" >&2
  echo "$found" >&2
  echo "portability: $(wc -l <<<"$found") uses; move them behind src/platform/" >&2
  exit 1
fi
echo "portability: no Linux-only or Win32 name or platform macro outside src/platform/ (${#files[@]} files)"
