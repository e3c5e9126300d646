#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake with -DPLIM_FUZZ=ON: clang, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed
# corpus in fuzz/corpus/<target>.
#   fuzz/run.sh [SECONDS]     (60 by default; needs clang)
# PLIM_WERROR=ON makes the build treat warnings as errors.
# New inputs go to a scratch corpus, never into the repository; a crash is
# left in $FUZZ_BUILD_DIR/crashes (build-fuzz/crashes) and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-build-fuzz}
targets=(tokenizer key_decode name_match normalise)

cmake -S . -B "$out" -DPLIM_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DPLIM_WERROR="${PLIM_WERROR:-OFF}" >/dev/null
cmake --build "$out" -j"$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null

mkdir -p "$out/crashes"
status=0
for target in "${targets[@]}"; do
    work="$out/corpus-$target"
    mkdir -p "$work"
    echo "== $target: ${seconds}s"
    if ! "$out/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
            -artifact_prefix="$out/crashes/${target}-" "$work" "fuzz/corpus/$target" \
            2> "$out/$target.log"; then
        status=1
        tail -40 "$out/$target.log"
    fi
    grep -E "stat::number_of_executed_units|stat::new_units_added|Done [0-9]+ runs" "$out/$target.log" || true
done
exit $status
