#!/usr/bin/env bash
# Installs what the tests need (on Debian), builds the native program and the
# Win32 executable, and runs every test: unit tests, the end-to-end scenarios
# and the fault suite on both builds (the Win32 one under Wine), the native
# ones again on a hostile machine (/tmp and /dev/shm read-only, TMPDIR
# elsewhere, two processors), the native suite again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the unit tests under ThreadSanitizer, and a
# minute of fuzzing for each fuzz target. Every build treats warnings as
# errors. It says first what it found on this machine and what it skips
# because of it.
set -euo pipefail
cd "$(dirname "$0")"

# On a failure, the rows that failed are named again at the very end, where
# the log's last lines show them: ctest prints a failed table's whole output
# above its own summary.
name_failed_rows() {
    local status=$? log
    [ $status -ne 0 ] || return 0
    set +e
    log=$(ls -t build*/Testing/Temporary/LastTest.log 2>/dev/null | head -n 1)
    [ -n "$log" ] || exit $status
    echo "== what failed, from $log"
    # A failed row's header and the first lines of what it found, then the rows.
    grep -a -h -A 4 -E '^_{3,} .+ _{3,}$' "$log" | head -n 40
    grep -a -h -E '::[^ ]+ (FAILED|ERROR)|\[  FAILED  \] ' "$log" | sort -u | tail -n 20
    exit $status
}
trap name_failed_rows EXIT

as_root=""
[ "$(id -u)" -eq 0 ] || as_root="sudo"

install_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
        dpkg --print-foreign-architectures | grep -qx i386 || $as_root dpkg --add-architecture i386
    fi
    $as_root apt-get update -q
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -q "${missing[@]}"
}

install_missing cmake g++ make libgtest-dev python3 python3-pytest util-linux clang mingw-w64 \
                g++-mingw-w64-i686 wine wine32:i386 groff-base mandoc man-db

# The tables run under pytest from python3-pytest: the system's python3, not
# one that comes first on PATH (pyenv) without it.
python=/usr/bin/python3

# The sanitizer and fuzzer runtime of the clang that is installed, by its
# major version: libclang-rt-N-dev (up to clang 13 it came with
# libclang-common-N-dev, which clang depends on).
clang_major=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -1)
if [ -n "$clang_major" ] && apt-cache show "libclang-rt-$clang_major-dev" >/dev/null 2>&1; then
    install_missing "libclang-rt-$clang_major-dev"
fi

# ---------------------------------------------------------------------------
# What this machine gives, and what is skipped because of it.

processors=$(nproc)
jobs=${JOBS:-$processors}
skips=()
is_root=no
[ "$(id -u)" -eq 0 ] && is_root=yes
[ $is_root = yes ] || skips+=("fault rows that mount, jail or run as another user (not root)")
[ "$processors" -ge 2 ] || skips+=("look-ahead fault rows (one processor, where the look-ahead does not run)")

namespaces=no
if unshare --mount -- true 2>/dev/null; then
    namespaces=yes
else
    skips+=("the hostile-machine stage and the jailed fault rows (no mount namespace)")
fi

writable_tmpfs() {
    [ -d "$1" ] && [ "$(stat -f -c %T "$1" 2>/dev/null)" = tmpfs ] || return 1
    local probe
    probe=$(mktemp -d "$1/plim-probe-XXXXXX" 2>/dev/null) || return 1
    rmdir "$probe"
}
temp_folder=${TMPDIR:-/tmp}
if writable_tmpfs "$temp_folder"; then
    tmpfs="$temp_folder (TMPDIR)"
elif writable_tmpfs /dev/shm; then
    tmpfs="/dev/shm"
elif [ $is_root = yes ] && [ $namespaces = yes ]; then
    tmpfs="none writable: the look-ahead tests mount one of their own"
else
    tmpfs="none"
    skips+=("the look-ahead unit tests (no writable tmpfs, none can be mounted)")
fi

wine_found=$(wine --version 2>/dev/null || true)
win32=yes
if ! command -v i686-w64-mingw32-g++ >/dev/null; then
    win32=no
    skips+=("the Win32 build and everything under Wine (no mingw-w64)")
elif [ -z "$wine_found" ]; then
    skips+=("everything under Wine (no Wine)")
fi

fuzz_probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    > "$fuzz_probe/probe.cpp"
fuzzing=no
if [ -z "$clang_major" ]; then
    skips+=("fuzzing (no clang)")
elif clang++ -fsanitize=fuzzer,address,undefined "$fuzz_probe/probe.cpp" -o "$fuzz_probe/probe" 2>/dev/null; then
    fuzzing=yes
else
    skips+=("fuzzing (clang $clang_major has no fuzzer and sanitizer runtime: no libclang-rt-$clang_major-dev)")
fi
rm -rf "$fuzz_probe"

echo "== this machine"
echo "   root:              $is_root"
echo "   processors:        $processors"
echo "   mount namespaces:  $namespaces"
echo "   tmpfs:             $tmpfs"
echo "   Wine:              ${wine_found:-none}"
echo "   clang:             ${clang_major:-none}$( [ $fuzzing = yes ] && echo ', with its fuzzer runtime')"
if [ ${#skips[@]} -gt 0 ]; then
    echo "   skipped here:"
    printf '     - %s\n' "${skips[@]}"
fi

# ---------------------------------------------------------------------------

win32_exe=""
if [ $win32 = yes ]; then
    echo "== Win32 build (mingw-w64, i686)"
    cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
          -DBUILD_TESTING=OFF -DPLIM_WERROR=ON
    cmake --build build-win32 -j"$jobs"
    [ -z "$wine_found" ] || win32_exe="$PWD/build-win32/plim.exe"
fi

echo "== native build and tests, the Win32 executable under Wine"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPLIM_WERROR=ON \
      -DPLIM_WIN32_EXE="$win32_exe" -DPython3_EXECUTABLE=$python
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== the portable build (-DPLIM_PORTABLE=ON: POSIX.1-2008 alone): unit tests, end-to-end and fault tables"
# Its tables are given --portable (CMakeLists.txt): the rows that need
# Linux's own calls, the look-ahead's among them, are skipped with the
# reason; jailed rows run jailed as above.
cmake -S . -B build-portable -DPLIM_PORTABLE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
      -DPLIM_WERROR=ON -DPython3_EXECUTABLE=$python | grep "Platform layer: POSIX stand-in on POSIX.1-2008"
cmake --build build-portable -j"$jobs" --target plim plim_tests plim_faulty
ctest --test-dir build-portable --output-on-failure -j"$jobs" -R "^(unit_tests_in_one_process|e2e_posix|faults_posix)$"

echo "== plain CMake without GoogleTest: the program builds, the tests are off"
rm -rf build-plain  # a cached BUILD_TESTING from an earlier run would hide the message
cmake -S . -B build-plain -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DPLIM_WERROR=ON | grep -i "tests are off"
cmake --build build-plain -j"$jobs" --target plim
test -x build-plain/plim

echo "== a hostile machine: /tmp and /dev/shm read-only, TMPDIR elsewhere, two processors"
if [ $is_root = yes ] && [ $namespaces = yes ]; then
    hostile_tmp="$PWD/build/hostile-tmp"
    rm -rf "$hostile_tmp"
    mkdir -p "$hostile_tmp"
    two=$($python -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
    # The native tests only: Wine and the README's fresh clone are not run
    # there. The build folder stays writable, below /tmp too.
    unshare --mount -- sh -c '
        set -e
        mount --make-rprivate /
        read_only=""
        for folder in /tmp /dev/shm; do
            [ -d "$folder" ] || continue
            mountpoint -q "$folder" || mount --bind "$folder" "$folder"
            read_only="$read_only $folder"
        done
        mount --bind "$1" "$1"
        for folder in $read_only; do
            mount -o remount,bind,ro "$folder"
        done
        export TMPDIR=$2
        exec taskset -c "$3" ctest --test-dir "$1" --output-on-failure -L native
    ' hostile "$PWD/build" "$hostile_tmp" "$two"
    rm -rf "$hostile_tmp"
else
    echo "   skipped: needs root and mount namespaces"
fi

if [ $fuzzing = yes ]; then
    echo "== fuzzing (libFuzzer, ASan + UBSan), a minute per target"
    PLIM_WERROR=ON fuzz/run.sh 60
fi

echo "== ThreadSanitizer: the stand-in's unit tests, its look-ahead threads among them"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DPLIM_TSAN=ON -DPLIM_WERROR=ON \
      -DPython3_EXECUTABLE=$python
cmake --build build-tsan -j"$jobs" --target plim_tests plim plim_faulty
TSAN_OPTIONS=halt_on_error=1 build-tsan/plim_tests
# The program itself under ThreadSanitizer, its walk in eight threads: the
# end-to-end scenarios and the fault rows of a walk in several threads, swaps
# and signals among them. A report ends plim with status 66, which fails the
# row. Left out: a signal that comes while a prompt waits for its key, which
# the sanitizer's own signal handling holds up (prompts run in one thread).
echo "== ThreadSanitizer: the program, its walk in eight threads"
tsan_rows="not at_prompt"
TSAN_OPTIONS="halt_on_error=1 exitcode=66" PLIM_JOBS=8 PYTHONDONTWRITEBYTECODE=1 \
    $python -m pytest -q -c tests/pytest.ini tests/e2e/test_scenarios.py --plim build-tsan/plim -k "$tsan_rows"
TSAN_OPTIONS="halt_on_error=1 exitcode=66" PLIM_JOBS=8 PYTHONDONTWRITEBYTECODE=1 \
    $python -m pytest -q -c tests/pytest.ini tests/faults/test_faults.py --plim build-tsan/plim \
    --faulty build-tsan/plim_faulty -k "in_flight or a_subtree or two_failures or swap_round or redirected_mid_walk or immutable or dot_dot or chain or threads_refused"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DPLIM_SANITIZE=ON -DPLIM_WERROR=ON \
      -DPython3_EXECUTABLE=$python
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan --output-on-failure -j"$jobs"
