#!/usr/bin/env bash
# Sets up what is missing, checks that no Linux-only or Win32 name is used
# outside src/platform/ (scripts/portability-check.sh), builds the default
# and the sanitizer build and runs every test in both (with the naming check
# of scripts/naming.sh after the first); then builds Release
# with g++ (warnings as errors, no test programs) and with clang++-19 and
# libc++ on the path macOS takes (warnings as errors, every test), so that a
# new warning under either
# compiler fails, makes and checks the release files from the g++ build
# (archives, Debian package, MCP bundles, checksums: scripts/release.sh), and
# replays the fuzz targets' corpora (clang 19, ASan + UBSan). Last, the
# Windows build (mingw-w64) and its tests under wine: the unit tests and the
# Windows subset of the end-to-end suite.
# JOBS overrides the number of parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/portability-check.sh
jobs=${JOBS:-$(nproc)}
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
JOBS="$jobs" scripts/naming.sh  # types and functions PascalCase (clang-tidy)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
cmake --preset release-gcc >/dev/null
cmake --build --preset release-gcc -j "$jobs"
# clang++-19 with libc++ and the plain POSIX path that macOS takes: every
# test, and nothing links libstdc++.
cmake --preset posix-libcxx >/dev/null
cmake --build --preset posix-libcxx -j "$jobs"
ctest --preset posix-libcxx -j "$jobs"
scripts/release.sh  # the release files in dist/, the Debian package checked by scripts/package.sh
FUZZ_BUILD_JOBS="$jobs" scripts/fuzz.sh --replay
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
