#!/usr/bin/env bash
# Runs every fuzz target of a VASTMOOR_FUZZ build for a bounded time each, on a copy of its
# seeds (the committed seeds never grow). Stops at the first target that finds a crash and
# says which target and input.
#
# Usage: run-fuzzers.sh BUILD_DIR [SECONDS] [NAME_PATTERN]
#   BUILD_DIR     a build configured with -DVASTMOOR_FUZZ=ON (it holds fuzzers.txt)
#   SECONDS       time per target (default 120)
#   NAME_PATTERN  only the targets whose name matches this extended regular expression
set -euo pipefail

build=${1:?usage: run-fuzzers.sh BUILD_DIR [SECONDS] [NAME_PATTERN]}
seconds=${2:-120}
pattern=${3:-.}
list="$build/fuzzers.txt"
[[ -f $list ]] || { echo "$list is missing: configure $build with -DVASTMOOR_FUZZ=ON" >&2; exit 2; }

work="$build/fuzz-runs"
# An input that takes this many seconds counts as a hang: the parsers read small inputs in
# well under a second.
TIMEOUT=${FUZZ_TIMEOUT:-10}
ran=0
while read -r name program seeds; do
    [[ -n $name ]] || continue
    [[ $name =~ $pattern ]] || continue
    corpus="$work/$name/corpus"
    artifacts="$work/$name/crashes"
    rm -rf "$corpus"
    mkdir -p "$corpus" "$artifacts"
    cp "$seeds"/* "$corpus"/
    # A dictionary beside the seed folder (fuzz/<Name>.dict) names the tokens of the format.
    # The allocation limit is the replay's (tests/support/FuzzReplayMain.cpp).
    options=(-max_total_time="$seconds" -timeout="$TIMEOUT" -malloc_limit_mb=1152
             -artifact_prefix="$artifacts/" -print_final_stats=1)
    [[ -f $seeds.dict ]] && options+=(-dict="$seeds.dict")
    echo "== $name: ${seconds}s from $(ls "$corpus" | wc -l) seeds in $seeds"
    status=0
    "$program" "$corpus" "${options[@]}" >"$work/$name/log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work/$name/log" || true
    ran=$((ran + 1))
    if ((status != 0)); then
        tail -n 40 "$work/$name/log"
        crash=$(ls -t "$artifacts" 2>/dev/null | head -n 1)
        echo "== $name FAILED (exit $status); input: $artifacts/$crash" >&2
        echo "   replay it: $program $artifacts/$crash" >&2
        echo "   once fixed, add it to the seeds: cp $artifacts/$crash $seeds/" >&2
        exit 1
    fi
done <"$list"
((ran > 0)) || { echo "no fuzz target matches '$pattern'" >&2; exit 2; }
echo "== $ran fuzz targets ran ${seconds}s each without a crash"
