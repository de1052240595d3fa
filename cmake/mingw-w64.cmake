# Toolchain of the Windows build: Debian's mingw-w64 g++ (posix threads) makes
# an x86-64 korvi-mcp.exe with the C and C++ runtimes and winpthread linked
# in, so that it needs no DLL beside it. Tests run under wine (wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers only from mingw-w64's tree; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 API level (CompareStringOrdinal, WinHTTP's automatic proxy);
# Unicode (wide) entry points for every call that has both forms.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# No link time in the PE header, so that the same tree links the same .exe
# (the release files are reproducible); an option rather than a cached flag,
# so that a build folder made before it takes it too.
add_link_options(-Wl,--no-insert-timestamp)

# ctest runs each test program through wine, in a prefix inside the build
# folder (made on first use).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
