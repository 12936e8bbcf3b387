#!/usr/bin/env bash
# Fuzzes every target for a bounded time, in parallel, starting from the
# committed corpus. Needs `cmake --workflow --preset fuzz` first.
#   fuzz/run_fuzzers.sh [seconds per target, default 60]
# New inputs go to <the fuzz preset's build folder>/run/work/<target>; the
# committed corpus is only read.
# A finding fails the run and its input is printed in hex.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=$(scripts/preset_build_dir fuzz)
bin=$build/fuzz
out=$build/run
# Every target has its corpus folder of the same name.
mapfile -t targets < <(ls fuzz/corpus)
rm -rf "$out" && mkdir -p "$out"

# The sanitizer options are compiled into the programs (scripts/sanitizer_options.env).
pids=()
for t in "${targets[@]}"; do
    mkdir -p "$out/work/$t" "$out/artifacts/$t"
    "$bin/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$out/artifacts/$t/" "$out/work/$t" "fuzz/corpus/$t" \
        >"$out/$t.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$t.log")
    cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1)
    printf '%-12s %-6s %12s execs %9s execs/s  %s  corpus +%s\n' "$t" "$status" "${runs:-?}" \
        "${rate:-?}" "${cov:-cov: ?}" "$(ls "$out/work/$t" | wc -l)"
    if [ "$status" = FAILED ]; then
        tail -40 "$out/$t.log"
        for f in "$out/artifacts/$t"/*; do
            [ -f "$f" ] || continue
            echo "finding $f:"
            xxd "$f" | head -64
        done
    fi
done
exit "$failed"
