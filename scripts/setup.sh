#!/usr/bin/env bash
# Installs what building, testing and packaging korvi-mcp needs on Debian 12,
# and only what is missing, so a second run is quick:
#   - g++ 12, clang-19 (the second compiler CI builds with; Debian 12's
#     default clang 14 cannot compile libstdc++ 12's std::expected), CMake,
#     Ninja, pkg-config;
#   - the libraries the programs link: libcurl, libsimdjson, nlohmann-json,
#     Boost (Beast and Asio, header-only), cpp-httplib, SQLite, OpenSSL;
#   - wrk, the HTTP load generator of the benchmarks;
#   - libclang-rt-19-dev, the fuzzing and sanitizer runtime of clang 19 for
#     the fuzz targets that CI replays, and clang-tidy-19 for the naming
#     check (scripts/naming.sh);
#   - libc++ 19 and libc++abi 19 for the build that stands in for macOS
#     (the posix-libcxx preset), with GoogleTest from its source package;
#   - GoogleTest and Google Benchmark for the tests and benchmarks;
#   - mold, the linker our presets use where the compiler can (faster
#     links of the test programs);
#   - dpkg-dev and file, with which scripts/package.sh works out the Debian
#     packages' Depends lines, and lintian, which checks the packages;
#   - zip and unzip for the Windows release archive;
#   - mingw-w64 g++ (posix threads) and wine64, for the Windows build and its
#     tests (the windows preset);
#   - the aarch64 cross g++ and qemu-user, and through multiarch (arm64 added
#     to dpkg's architectures) the arm64 headers and libraries the linux-arm64
#     preset builds against: libcurl's headers, Boost, GoogleTest;
#   - Node.js and npm, if there is no node yet, for the end-to-end tests, and
#     then the pinned official MCP client those tests drive and the pinned
#     MCP Bundle CLI that scripts/release.sh uses (npm ci).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ clang-19 libclang-rt-19-dev clang-tidy-19 libc++-19-dev libc++abi-19-dev cmake ninja-build pkg-config git dpkg-dev file zip unzip
          nlohmann-json3-dev libcurl4-openssl-dev libsimdjson-dev libcpp-httplib-dev libboost1.81-dev wrk
          libsqlite3-dev libssl-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
          g++-mingw-w64-x86-64-posix wine64 mold lintian g++-aarch64-linux-gnu qemu-user
          libcurl4-openssl-dev:arm64 libboost1.81-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
# Node.js from Debian when there is none; a Node.js from elsewhere (which
# brings its own npm) is left alone, since Debian's npm conflicts with it.
if ! command -v node >/dev/null; then packages+=(nodejs npm); fi
packages+=(chromium chromium-driver fonts-wqy-microhei)  # the browser test of the site pages
# The arm64 packages need arm64 among dpkg's architectures (once: the list
# of packages then needs an update, which the install below does).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture arm64; else dpkg --add-architecture arm64; fi
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The end-to-end client, pinned by the lock file.
if command -v npm >/dev/null; then
  if [ ! -d tests/e2e/node_modules ] || [ tests/e2e/package-lock.json -nt tests/e2e/node_modules ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
  if [ ! -d packaging/mcpb/node_modules ] || [ packaging/mcpb/package-lock.json -nt packaging/mcpb/node_modules ]; then
    (cd packaging/mcpb && npm ci --no-audit --no-fund --loglevel=error)
  fi
else
  echo "setup: npm not found; the end-to-end tests will report skipped (and fail under CI=true)" >&2
fi
