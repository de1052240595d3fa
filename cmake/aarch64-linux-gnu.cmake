# Toolchain of the Linux arm64 build: Debian's cross g++ 12 for aarch64, the
# arm64 libraries and headers of Debian's multiarch packages (libcurl's
# headers, Boost, GoogleTest: scripts/setup.sh installs them with
# dpkg --add-architecture arm64), and qemu-user to run what it builds here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: arm64 libraries live in /usr/lib/aarch64-linux-gnu beside the
# build machine's, the architecture-independent headers (nlohmann-json,
# Boost) in /usr/include for both. Libraries and packages are looked up for
# the target only; programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# ctest and the release check run the arm64 programs under qemu-user, with
# the cross toolchain's C library (its dynamic loader and libc).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
