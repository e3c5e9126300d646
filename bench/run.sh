#!/usr/bin/env bash
# Builds the release binaries and runs the benchmark; every option goes to
# bench/bench.py (bench/run.sh --help lists them).
#   bench/run.sh                        trees (a)-(d), (f), (g), (w3), (w30), (c120), (e) at 10,000 files, 5 runs
#   bench/run.sh --scale full --runs 3  adds the 1,000,000-file tree
#   bench/run.sh --g-tree copy          tree (g) a copy of /usr/share rather than generated in its shape
#   bench/run.sh --dir DIR              trees in DIR (default a writable tmpfs: the tools' cost, not the disk's)
#   bench/run.sh --syscalls a,d         system calls per deleted file (strace)
#   bench/run.sh --baseline-ref REF     also the program as built at REF
#   bench/run.sh --cpus 0,1             every tool on those processors only
set -euo pipefail
cd "$(dirname "$0")/.."

# /usr/bin/time gives the peak memory; strace is only wanted for --syscalls.
need=()
[ -x /usr/bin/time ] || need+=(time)
case " $* " in *" --syscalls"*) command -v strace >/dev/null || need+=(strace) ;; esac
if [ ${#need[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${need[@]}"
fi

# --baseline-ref REF: also time the program as it was at REF (a commit or tag).
args=()
baseline_ref=""
while [ $# -gt 0 ]; do
    case "$1" in
    --baseline-ref) baseline_ref=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done

# At most 4 build jobs: the machine may be shared.
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
if [ -n "$baseline_ref" ]; then
    echo "== building build-baseline/build/plim from $baseline_ref"
    rm -rf build-baseline && mkdir -p build-baseline/src
    git archive "$baseline_ref" | tar -x -C build-baseline/src
    cmake -S build-baseline/src -B build-baseline/build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-baseline/build -j"$jobs" --target plim >/dev/null
    args+=(--baseline build-baseline/build/plim)
fi
echo "== building build-release/plim"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j"$jobs" >/dev/null
if command -v i686-w64-mingw32-g++ >/dev/null && command -v wine >/dev/null; then
    echo "== building build-win32/plim.exe"
    cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
          -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-win32 -j"$jobs" >/dev/null
else
    echo "== no mingw-w64 or Wine: the Wine comparison is skipped"
fi
# bench.py compiles the floor program (bench/floor.c) into build-bench/ itself.
exec python3 bench/bench.py "${args[@]}"
