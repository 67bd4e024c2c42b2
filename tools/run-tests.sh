#!/usr/bin/env bash
# Runs every part of `make test` (the make targets given as arguments) even when one fails,
# then prints one line over all of them: "N passed, M failed". Exits non-zero when anything
# failed. A part that fails before its tests report (a build error, say) counts as one failure.
set -uo pipefail

passed=0
failed=0
failures=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

for part in "$@"; do
    echo "== make $part"
    make --no-print-directory "$part" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    # CTest's own summary: "97% tests passed, 3 tests failed out of 100".
    summaries=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log")
    part_failed=0
    while read -r line; do
        [[ -n "$line" ]] || continue
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
        bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
        passed=$((passed + total - bad))
        part_failed=$((part_failed + bad))
    done <<<"$summaries"
    if ((status != 0 && part_failed == 0)); then
        part_failed=1
        failures+=("$part (ended with status $status before its tests reported)")
    elif ((part_failed > 0)); then
        failures+=("$part ($part_failed failed)")
        # CTest names them under "The following tests FAILED:"; repeated here so the last
        # lines of a long run say which ones.
        while read -r name; do
            [[ -n "$name" ]] && failures+=("  $part: $name")
        done < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/{/^[[:space:]]/p}' "$log" | sed -E 's/^[[:space:]]+//')
    fi
    failed=$((failed + part_failed))
done

for failure in "${failures[@]}"; do echo "failed: $failure"; done
echo "$passed passed, $failed failed"
((failed == 0))
