#!/usr/bin/env bash
# Installs what the tests need (on Debian), builds the native program and the
# Win32 executable, and runs every test: unit tests, the end-to-end scenarios
# and the fault suite on both builds (the Win32 one under Wine), the native
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the unit
# tests under ThreadSanitizer, and a minute of fuzzing for each fuzz target.
set -euo pipefail
cd "$(dirname "$0")"

as_root=""
[ "$(id -u)" -eq 0 ] || as_root="sudo"

packages=(cmake g++ make libgtest-dev python3 util-linux clang libclang-rt-14-dev
          mingw-w64 g++-mingw-w64-i686 wine wine32:i386)
missing=()
for pkg in "${packages[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    dpkg --print-foreign-architectures | grep -qx i386 || $as_root dpkg --add-architecture i386
    $as_root apt-get update -q
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -q "${missing[@]}"
fi

jobs=$(nproc)

echo "== Win32 build (mingw-w64, i686)"
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF
cmake --build build-win32 -j"$jobs"

echo "== native build and tests, the Win32 executable under Wine"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPLIM_WIN32_EXE="$PWD/build-win32/plim.exe"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== fuzzing (libFuzzer, ASan + UBSan), a minute per target"
fuzz/run.sh 60

echo "== ThreadSanitizer: the stand-in's unit tests, its look-ahead threads among them"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DPLIM_TSAN=ON
cmake --build build-tsan -j"$jobs" --target plim_tests
# A death test forks while the helper threads run; the child starts its own.
TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 build-tsan/plim_tests

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DPLIM_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j"$jobs"
