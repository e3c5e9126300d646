#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for a bounded time from its seed corpus in fuzz/corpus/<target>.
#   fuzz/run.sh [SECONDS]     (60 by default; needs clang)
# New inputs go to a scratch corpus, never into the repository; a crash is
# left in $FUZZ_BUILD_DIR/crashes (build-fuzz/crashes) and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=${FUZZ_BUILD_DIR:-build-fuzz}
mkdir -p "$out/crashes"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -Isrc -Isrc/platform)

# The engine pieces the targets need, built once without the fuzzer's main.
objects=()
for source in src/args.cpp src/platform/busy_retry.cpp src/platform/posix/*.cpp; do
    object="$out/$(basename "${source%.cpp}").o"
    "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$source" -o "$object"
    objects+=("$object")
done

status=0
for target in tokenizer key_decode name_match; do
    "$cxx" "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${objects[@]}" -lpthread -o "$out/${target}_fuzz"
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
