#!/bin/sh
# Runs every libFuzzer target of build-fuzz for FUZZ_SECONDS (default 60) each, or for FUZZ_RUNS
# executions each when that is set (a campaign), starting from the seed corpus in
# fuzz/corpus/<target>/ (copied into build-fuzz/corpus/<target>/, where new inputs gather), and
# prints per target the executions, executions per second, and the coverage the corpus reached
# when loaded (cov0) and at the end (cov, ft).
# Each target runs on one core (the last one, or FUZZ_CORE) under the batch scheduling policy: a
# thread it wakes runs once the waker waits instead of preempting it, which spares two switches
# per hand-over between the run's thread and the driver's. The figure is one process on one core.
# A failing input is written to build-fuzz/artifacts/<target>/; add it to fuzz/corpus/<target>/
# once mended, so that `make test` keeps replaying it.
set -u
build=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
limit="-max_total_time=$seconds"
[ -n "${FUZZ_RUNS:-}" ] && limit="-runs=$FUZZ_RUNS"
targets=${FUZZ_TARGETS:-"atr_fuzz t1_fuzz scenario_fuzz registry_file_fuzz script_fuzz attach_fuzz ioctl_fuzz ccid_answer_fuzz"}
core=${FUZZ_CORE:-$(($(nproc) - 1))}
status=0
table=$(mktemp)
printf '%-18s %12s %10s %8s %8s %8s %s\n' target executions exec/s cov0 cov ft result > "$table"
for target in $targets; do
    program=$build/fuzz/$target
    [ -x "$program" ] || { echo "$program is not built"; status=1; continue; }
    corpus=$build/corpus/$target
    artifacts=$build/artifacts/$target/
    mkdir -p "$corpus" "$artifacts"
    cp -n fuzz/corpus/$target/* "$corpus"/ 2>/dev/null
    log=$build/fuzz-$target.log
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        taskset -c "$core" chrt -b 0 "$program" "$limit" -print_final_stats=1 -timeout=20 -rss_limit_mb=3072 \
        -artifact_prefix="$artifacts" "$corpus" > "$log" 2>&1
    rc=$?
    result=ok
    [ $rc -eq 0 ] || { result="FAILED (see $log)"; status=1; }
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov0=$(grep -m1 'INITED' "$log" | grep -o 'cov: [0-9]*' | cut -d' ' -f2)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    printf '%-18s %12s %10s %8s %8s %8s %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov0:-?}" "${cov:-?}" "${ft:-?}" \
        "$result" >> "$table"
done
cat "$table"
rm -f "$table"
exit $status
